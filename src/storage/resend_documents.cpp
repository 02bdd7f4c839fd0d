/*
 * Converts the resend book to a JSON object with three members and back: a list of items to send
 * and two maps. Each member is read on its own, so a missing or malformed one leaves its part
 * empty without affecting the others. Within a member, bad entries are dropped one by one, and the
 * order of the items to send is kept.
 */
#include "storage/resend_documents.h"

namespace qn {

using nlohmann::json;

json resend_to_json(const ResendBook& book) {
  json to_send = json::array();
  for (const ResendItem& item : book.to_send) {
    json entry{{"id", item.id},
               {"peer", item.peer},
               {"ready", item.ready},
               {"text", item.text},
               {"timestamp", item.timestamp}};
    // Left out when there is none, so that reading it back gives an empty optional again.
    if (item.envelope) entry["envelope"] = *item.envelope;
    to_send.push_back(std::move(entry));
  }
  json to_report = json::object();
  for (const auto& [id, sender] : book.to_report) to_report[id] = sender;
  json built = json::object();
  for (const auto& [peer, ms] : book.built) built[peer] = ms;
  return json{{"built", std::move(built)},
              {"to_report", std::move(to_report)},
              {"to_send", std::move(to_send)}};
}

ResendBook resend_from_json(const json& doc) {
  ResendBook book;
  if (!doc.is_object()) return book;
  if (const auto it = doc.find("to_send"); it != doc.end() && it->is_array()) {
    for (const json& entry : *it) {
      if (!entry.is_object()) continue;
      const auto id = entry.find("id");
      const auto peer = entry.find("peer");
      const auto text = entry.find("text");
      // The end() tests come first in each pair because the iterator may not be dereferenced when
      // the member is missing. Id, peer and text are all required; an entry lacking one is
      // dropped.
      if (id == entry.end() || !id->is_string() || peer == entry.end() || !peer->is_string() ||
          text == entry.end() || !text->is_string()) {
        continue;
      }
      ResendItem item;
      item.peer = peer->get<std::string>();
      item.id = id->get<std::string>();
      item.text = text->get<std::string>();
      // From here on the members are optional: one that is absent or of the wrong type leaves the
      // field at its ResendItem default.
      if (const auto ts = entry.find("timestamp"); ts != entry.end() && ts->is_number_integer()) {
        item.timestamp = ts->get<std::int64_t>();
      }
      if (const auto ready = entry.find("ready"); ready != entry.end() && ready->is_boolean()) {
        item.ready = ready->get<bool>();
      }
      // Only an object is accepted; with a null or a string the item is still kept, but without an
      // envelope.
      if (const auto sealed = entry.find("envelope"); sealed != entry.end() && sealed->is_object()) {
        item.envelope = *sealed;
      }
      book.to_send.push_back(std::move(item));
    }
  }
  if (const auto it = doc.find("to_report"); it != doc.end() && it->is_object()) {
    // Keys are unique within a parsed object, so each id yields at most one sender.
    for (const auto& [id, sender] : it->items()) {
      if (sender.is_string()) book.to_report[id] = sender.get<std::string>();
    }
  }
  if (const auto it = doc.find("built"); it != doc.end() && it->is_object()) {
    for (const auto& [peer, ms] : it->items()) {
      // A fractional or textual time is skipped, leaving that peer without an entry instead of one
      // with time 0.
      if (ms.is_number_integer()) book.built[peer] = ms.get<std::int64_t>();
    }
  }
  return book;
}

}  // namespace qn
