/*
 * Turns the parser's events into message lists with a small state machine. A level says where in
 * the document the parser stands, and a depth counter swallows nested values that have no place
 * there. The members of a message collect in optionals until its object closes; a complete message
 * joins the current list, which is filed under its chat key when the array closes. A value is
 * judged by the last key seen, so keys inside skipped values must leave the state alone.
 */
#include "storage/messages_reader.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

namespace qn {
namespace {

using nlohmann::json;

// Nesting levels that matter: the document object, a chat's array, a message
// object. Anything deeper, or of the wrong kind, is skipped as a whole.
class ListsBuilder : public nlohmann::json_sax<json> {
 public:
  MessageLists lists;

  bool null() override { return scalar(); }
  bool boolean(bool v) override {
    if (!skipping() && level_ == Level::Message && member_ == Member::Outgoing) {
      outgoing_ = v;
      return true;
    }
    return scalar();
  }
  bool number_integer(number_integer_t v) override { return timestamp_or_scalar(v); }
  // The library reports non-negative integers as unsigned, so ordinary timestamps arrive here.
  // 9223372036854775808 is one too large for the signed type and counts as a wrong value instead
  // of wrapping to a negative time.
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return scalar();
    return timestamp_or_scalar(static_cast<std::int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& v) override {
    if (!skipping() && level_ == Level::Message) {
      if (member_ == Member::Id) {
        // The SAX interface allows moving out of the passed string, which saves a copy for each id
        // and text.
        id_ = std::move(v);
        return true;
      }
      if (member_ == Member::Text) {
        text_ = std::move(v);
        return true;
      }
    }
    return scalar();
  }

  bool key(string_t& k) override {
    // A key inside a skipped value must not replace chat_ or member_, which still describe the
    // position outside it.
    if (skipping()) return true;
    if (level_ == Level::Document) {
      chat_ = std::move(k);
    } else if (level_ == Level::Message) {
      member_ = k == "id"            ? Member::Id
                : k == "text"        ? Member::Text
                : k == "timestamp"   ? Member::Timestamp
                : k == "is_outgoing" ? Member::Outgoing
                                     : Member::Other;
    }
    return true;
  }

  bool start_object(std::size_t) override {
    // Counts the nesting inside a skipped value, so that its own closing bracket, and not an inner
    // one, ends the skipping.
    if (skipping()) return ++skip_, true;
    switch (level_) {
      case Level::Top:
        level_ = Level::Document;
        return true;
      case Level::List:
        level_ = Level::Message;
        // Without these resets a message lacking a member would take over the value left by the
        // one before it.
        id_.reset();
        text_.reset();
        timestamp_.reset();
        outgoing_.reset();
        return true;
      case Level::Document:
        // The clear also discards a list that an earlier duplicate of this chat key had filled.
        lists[chat_].clear();  // not an array: the chat gets an empty list
        [[fallthrough]];
      default:
        invalidate_member();
        return ++skip_, true;
    }
  }

  bool end_object() override {
    if (skipping()) return --skip_, true;
    if (level_ == Level::Message) {
      // A message missing one of the four is dropped silently; its neighbours in the list are
      // unaffected.
      if (id_ && text_ && timestamp_ && outgoing_) {
        list_.push_back(StoredMessage{std::move(*id_), std::move(*text_), *timestamp_, *outgoing_});
      }
      level_ = Level::List;
    } else {
      level_ = Level::Done;
    }
    return true;
  }

  bool start_array(std::size_t) override {
    if (skipping()) return ++skip_, true;
    if (level_ == Level::Document) {
      level_ = Level::List;
      list_.clear();
      return true;
    }
    // The level is set before the skip count rises, so once the matching end_array brings the
    // count back to 0, Done keeps the rest ignored.
    if (level_ == Level::Top) level_ = Level::Done;  // not an object: no lists
    invalidate_member();
    return ++skip_, true;
  }

  bool end_array() override {
    if (skipping()) return --skip_, true;
    // Assigning instead of appending makes the last of several arrays under the same chat key win.
    lists[chat_] = std::move(list_);
    list_ = {};
    level_ = Level::Document;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    // Stops the parse and makes sax_parse return false.
    return false;
  }

 private:
  enum class Level { Top, Document, List, Message, Done };
  enum class Member { Id, Text, Timestamp, Outgoing, Other };

  bool skipping() const { return skip_ > 0 || level_ == Level::Done; }

  // A value that is not what the current position wants.
  bool scalar() {
    if (skipping()) return true;
    if (level_ == Level::Top) {
      level_ = Level::Done;
    } else if (level_ == Level::Document) {
      lists[chat_].clear();
    } else if (level_ == Level::Message) {
      invalidate_member();
    }
    return true;  // in a list: an element that is not an object is dropped
  }

  // Both integer events end here. An integer under another member, such as "text":5, falls through
  // to scalar(), which clears that member.
  bool timestamp_or_scalar(std::int64_t v) {
    if (!skipping() && level_ == Level::Message && member_ == Member::Timestamp) {
      timestamp_ = v;
      return true;
    }
    return scalar();
  }

  // A repeated member counts with its last value, even when that one is wrong.
  void invalidate_member() {
    // For {"id":"a","id":5} the first value fills id_ and the second empties it again, so the
    // message is incomplete and is dropped when its object ends.
    if (level_ != Level::Message) return;
    switch (member_) {
      case Member::Id: id_.reset(); break;
      case Member::Text: text_.reset(); break;
      case Member::Timestamp: timestamp_.reset(); break;
      case Member::Outgoing: outgoing_.reset(); break;
      case Member::Other: break;
    }
  }

  Level level_ = Level::Top;
  // Number of open containers inside the value being skipped. For "extra":{"id":"y"} in a message
  // it goes from 0 to 1 and back, and the inner id is never taken for the message's own.
  std::size_t skip_ = 0;
  std::string chat_;
  std::vector<StoredMessage> list_;
  Member member_ = Member::Other;
  std::optional<std::string> id_;
  std::optional<std::string> text_;
  std::optional<std::int64_t> timestamp_;
  std::optional<bool> outgoing_;
};

}  // namespace

std::optional<MessageLists> parse_message_lists(std::string_view text) {
  ListsBuilder builder;
  // Lists gathered before a syntax error are discarded with the builder, so a truncated document
  // yields nothing instead of a partial history. Text after the closing brace is an error too.
  if (!json::sax_parse(text, &builder)) return std::nullopt;
  return std::move(builder.lists);
}

}  // namespace qn
