/*
 * Answers the method calls of a program that drives the client over JSON-RPC. call_method finds
 * the handler by name in a fixed table; the handler checks its parameters, settles which chat is
 * meant, runs the shared operation and turns the outcome into JSON or an RpcError. Helpers that
 * can fail return a variant, and the handler passes an error on at once, before anything is
 * changed. The state behind app->mu is read in short locked scopes, and relay lookups, sends and
 * saves run outside them. Since the lock is dropped between steps, a chat that was found may be
 * gone at the next step, and the handlers answer that as "no chat".
 */
#include "shell/commands/json_rpc_methods.h"

#include <functional>
#include <map>
#include <mutex>

#include "build_config.h"
#include "relay_client/relay_api.h"
#include "shell/commands/account_reset.h"
#include "shell/commands/blocking.h"
#include "shell/app/app_store.h"
#include "shell/app/chat_address.h"
#include "shell/commands/commands_local.h"
#include "shell/commands/contact_admin.h"
#include "shell/commands/contacts.h"
#include "shell/messaging/send.h"
#include "shell/messaging/session_setup.h"
#include "base/user_id.h"
#include "base/utf8.h"
#include "text/white_space.h"
#include "update/release_check.h"
#include "update/release_version.h"

namespace qn {
namespace {

using nlohmann::json;

RpcError bad_params(const std::string& why) { return RpcError{rpc_code::kInvalidParams, why}; }

RpcError no_chat(const std::string& id) {
  return RpcError{rpc_code::kNotFound, "no chat with id " + id};
}

// A parameter that must be a non-empty text.
std::variant<std::string, RpcError> text_param(const json& params, const char* name) {
  // On a JSON value that is not an object, find returns end(), so such params are reported as a
  // missing parameter.
  const auto it = params.find(name);
  // The type test must come before get_ref, which throws on a value that is not a string. Only the
  // empty text is refused here: a text of blanks passes, and a method that minds has to check for
  // it.
  if (it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return bad_params(std::string("'") + name + "' must be a non-empty string");
  }
  return it->get<std::string>();
}

// Lists each candidate as id and name, such as "ab12 (Ann), ab34 (Ben)", so that the caller can
// repeat the call with one exact id.
RpcError ambiguous(const ChatAddress& address) {
  std::string names;
  for (const ChatCandidate& c : address.candidates) {
    names += (names.empty() ? "" : ", ") + c.chat_id + " (" + c.name + ")";
  }
  return RpcError{rpc_code::kAmbiguous, "several chats match: " + names};
}

// A parameter naming a saved chat by id, prefix or name: the chat's id.
std::variant<std::string, RpcError> chat_param(const AppHandle& app, const json& params,
                                               const char* name) {
  auto typed = text_param(params, name);
  if (auto* e = std::get_if<RpcError>(&typed)) return *e;
  const ChatAddress address = resolve_chat(app, std::get<std::string>(typed));
  switch (address.kind) {
    case ChatAddress::Kind::Found: return address.chat_id;
    case ChatAddress::Kind::Ambiguous: return ambiguous(address);
    case ChatAddress::Kind::NotFound: break;
  }
  // Nothing was resolved, so the error repeats the text as it was given.
  return no_chat(std::get<std::string>(typed));
}

// Unread messages of a chat a program has been shown are read.
void mark_chat_read(const AppHandle& app, const std::string& chat_id) {
  bool changed = false;
  {
    std::lock_guard lock(app->mu);
    if (auto chat = app->state.chats.find(chat_id); chat != app->state.chats.end()) {
      // Noted before the count is cleared, so that a chat already read, or one no longer there,
      // does not cause a save.
      changed = chat->second.unread != 0;
      chat->second.unread = 0;
    }
  }
  // Comes after the locked scope has ended, so the lock is not held here while the state is
  // written.
  if (changed) (void)save_all(*app);  // a failure is reported by the save itself
}

const char* form_name(SendForm form) {
  // There is no default label, so a compiler that checks switches can point out a form added
  // later. The return below the switch serves values outside the enumeration.
  switch (form) {
    case SendForm::X3dh: return "X3DH";
    case SendForm::Ratchet: return "ratchet";
    case SendForm::Legacy: return "legacy";
  }
  return "unknown";
}

// The chat to send to: a known chat with a session as it is; anything else
// is looked up and opened as /open does, session set-up included.
std::variant<std::string, RpcError> chat_for_sending(const AppHandle& app, const std::string& typed) {
  const ChatAddress address = resolve_chat(app, typed);
  if (address.kind == ChatAddress::Kind::Ambiguous) return ambiguous(address);
  // A text that matches no saved chat is not an error yet: it goes to the relay lookup as typed,
  // which is how a first message to a new partner gets through.
  const std::string to = address.kind == ChatAddress::Kind::Found ? address.chat_id : typed;
  {
    std::lock_guard lock(app->mu);
    // Both conditions are needed. A saved chat whose session is not ready still has to go through
    // the lookup, which supplies the key and identity that the set-up takes.
    if (app->state.chats.contains(to) && app->state.sessions.ready(to)) return to;
  }
  const FoundPartner found = find_partner(app, to);
  switch (found.status) {
    case FoundPartner::Status::Unreachable:
      return RpcError{rpc_code::kRelayFailed, "could not look up " + found.prefix + " at the relay"};
    case FoundPartner::Status::NotRegistered:
      return RpcError{rpc_code::kNotFound, "user " + found.prefix + " is not registered at the relay"};
    case FoundPartner::Status::Found:
      break;
  }
  // The outcome of the set-up is not examined here; whether the message can go out is told by the
  // report of send_text afterwards.
  establish_session(app, found.chat_id, found.prefix, found.peer_key, found.identity);
  // The id settled by the lookup, not the typed text, is the one the chat is sent to under.
  return found.chat_id;
}

RpcResult send(const AppHandle& app, const json& params) {
  auto to = text_param(params, "to");
  if (auto* e = std::get_if<RpcError>(&to)) return *e;
  // Checked before the chat is resolved, because chat_for_sending may ask the relay and set up a
  // session, which a call without a usable text must not cause.
  auto text = text_param(params, "text");
  if (auto* e = std::get_if<RpcError>(&text)) return *e;
  auto chat = chat_for_sending(app, std::get<std::string>(to));
  if (auto* e = std::get_if<RpcError>(&chat)) return *e;

  const SendReport report = send_text(app, std::get<std::string>(chat), std::get<std::string>(text));
  switch (report.status) {
    case SendReport::Status::Sent:
      return json{{"message_id", report.message_id},
                  {"chat_id", report.chat_id},
                  {"form", form_name(report.form)}};
    case SendReport::Status::NoActiveChat:
    case SendReport::Status::ChatNotFound:
      return no_chat(report.chat_id);  // deleted while the session was set up
    // These three share one error code; the reason in the message is what tells them apart.
    case SendReport::Status::NotSentYet:
    case SendReport::Status::Refused:
    case SendReport::Status::TooLarge:
      return RpcError{rpc_code::kRelayFailed, "not sent: " + report.reason};
    case SendReport::Status::DhFailed:
      return RpcError{rpc_code::kCryptoFailed, "DH shared secret failed: " + report.error};
    case SendReport::Status::EncryptFailed:
      return RpcError{rpc_code::kCryptoFailed, "encryption failed: " + report.error};
  }
  // Reached only by a status that the switch does not list.
  return RpcError{rpc_code::kInternalError, "unknown send outcome"};
}

RpcResult add_contact_method(const AppHandle& app, const json& params) {
  auto text = text_param(params, "invite");
  if (auto* e = std::get_if<RpcError>(&text)) return *e;
  const std::optional<Invite> invite = parse_invite(std::get<std::string>(text));
  if (!invite) {
    return bad_params("invalid invite; expected quillnest:invite:<userId>:<publicKey>:<name>");
  }
  // Tested before add_invited, so that a refused invite leaves the chat list as it was.
  if (is_own_id(app, invite->chat_id)) return bad_params("that is the own invite");
  add_invited(app, *invite);
  // The value for HelloOutcome::NotSent, which therefore only breaks below. A greeting that did
  // not go out is no error of the method: the contact has been added by then, and the caller
  // learns the rest from "greeting".
  const char* greeting = "not_sent";
  switch (send_contact_hello(app, invite->chat_id)) {
    case HelloOutcome::Sent: greeting = "sent"; break;
    case HelloOutcome::SessionExists: greeting = "session_exists"; break;
    case HelloOutcome::NotRegistered: greeting = "not_registered"; break;
    case HelloOutcome::NotSent: break;
  }
  return json{{"chat_id", invite->chat_id}, {"name", invite->name}, {"greeting", greeting}};
}

RpcResult invite(const AppHandle& app, const json&) {
  std::lock_guard lock(app->mu);
  return json{{"invite", invite_string(app->state)}};
}

RpcResult chats(const AppHandle& app, const json&) {
  std::lock_guard lock(app->mu);
  // Made an array explicitly, so that a client without chats answers [] and not null.
  json list = json::array();
  for (const auto& [id, chat] : app->state.chats) {
    list.push_back({{"chat_id", id},
                    {"name", chat.name},
                    {"peer_pk", chat.peer_pk},
                    {"last_msg", chat.last_msg},
                    {"unread", chat.unread}});
  }
  return list;
}

RpcResult history(const AppHandle& app, const json& params) {
  auto id = chat_param(app, params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&id)) return *e;
  std::optional<std::size_t> limit;
  if (const auto it = params.find("limit"); it != params.end()) {
    // The parser stores non-negative whole numbers as unsigned, so -1, 2.5, "5" and null are all
    // refused. 0 is valid and gives an empty list.
    if (!it->is_number_unsigned()) return bad_params("'limit' must be a non-negative integer");
    limit = it->get<std::size_t>();
  }
  const std::string& chat_id = std::get<std::string>(id);
  // Has to come before the guard below, since mark_chat_read takes the same lock itself. It also
  // follows the check of "limit", so a call with bad parameters leaves the unread count alone.
  mark_chat_read(app, chat_id);
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  const auto messages = s.messages.find(chat_id);
  json list = json::array();
  // A saved chat may have no stored messages; that is an empty history, not an error.
  if (messages == s.messages.end()) return list;
  const std::vector<StoredMessage>& all = messages->second;
  // The newest `limit` messages, still oldest first.
  const std::size_t from = limit && *limit < all.size() ? all.size() - *limit : 0;
  // With 10 stored messages and a limit of 3, from is 7 and entries 7, 8 and 9 are returned. With
  // a limit of 20, or none, from is 0; the comparison before the subtraction keeps the unsigned
  // result from wrapping round.
  for (std::size_t i = from; i < all.size(); ++i) {
    json entry{{"id", all[i].id},
               {"text", all[i].text},
               {"timestamp", all[i].timestamp},
               {"outgoing", all[i].is_outgoing}};
    // Incoming messages are not looked up in the outbox. An outgoing one without a record there
    // simply has no "delivery" member, so callers must treat that member as optional.
    if (const OutboxRecord* sent = all[i].is_outgoing ? s.outbox.find(all[i].id) : nullptr) {
      entry["delivery"] = std::string(delivery_name(sent->state));
      if (!sent->reason.empty()) entry["delivery_reason"] = sent->reason;
    }
    list.push_back(std::move(entry));
  }
  return list;
}

RpcResult mark_read(const AppHandle& app, const json& params) {
  auto id = chat_param(app, params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&id)) return *e;
  mark_chat_read(app, std::get<std::string>(id));
  // A chat that had nothing unread gives this same answer, so the call can be repeated.
  return json{{"chat_id", std::get<std::string>(id)}, {"unread", 0}};
}

// block, unblock, accept: {"chat_id": id, prefix or name} → {"chat_id", "changed"}.
RpcResult contact_rule(const AppHandle& app, const json& params,
                       RuleOutcome (*change)(const AppHandle&, const std::string&)) {
  auto typed = text_param(params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&typed)) return *e;
  // The text is handed on unresolved: the change function finds the chat itself and reports a
  // missing or ambiguous one through its outcome.
  const RuleOutcome out = change(app, std::get<std::string>(typed));
  switch (out.change) {
    case RuleChange::NoSuchChat: return no_chat(out.chat_id);
    case RuleChange::Ambiguous:
      return RpcError{rpc_code::kAmbiguous, "several chats match " + std::get<std::string>(typed)};
    case RuleChange::Done:
    case RuleChange::Already:
      break;
  }
  // A rule that was already in force is a success with "changed" false, which lets a program
  // repeat the call without handling an error.
  return json{{"chat_id", out.chat_id}, {"changed", out.change == RuleChange::Done}};
}

RpcResult fingerprint(const AppHandle& app, const json& params) {
  auto id = chat_param(app, params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&id)) return *e;
  const std::string& chat_id = std::get<std::string>(id);
  std::lock_guard lock(app->mu);
  const auto chat = app->state.chats.find(chat_id);
  // chat_param resolved the id before this lock was taken, so the chat may have been deleted in
  // between and is looked up again.
  if (chat == app->state.chats.end()) return no_chat(chat_id);
  const std::optional<std::string> number = chat_safety_number(app->state, chat->second);
  if (!number) return RpcError{rpc_code::kCryptoFailed, "the safety number cannot be computed"};
  return json{{"chat_id", chat_id}, {"name", chat->second.name}, {"safety_number", *number}};
}

RpcResult info(const AppHandle& app, const json&) {
  // One lock over the whole answer, so that its fields describe the same moment.
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  return json{{"user_id", s.user_id},         {"name", s.display_name},
              {"x25519_pk", s.x25519_pk},     {"ed25519_pk", s.ed25519_pk},
              {"connected", s.push_connected}, {"chats", s.chats.size()},
              {"version", CLIENT_VERSION}};
}

RpcResult online(const AppHandle& app, const json& params) {
  auto arg = text_param(params, "user_id");
  if (auto* e = std::get_if<RpcError>(&arg)) return *e;
  // A saved chat's name or prefix asks about that chat; anything else as given.
  const ChatAddress address = resolve_chat(app, std::get<std::string>(arg));
  if (address.kind == ChatAddress::Kind::Ambiguous) return ambiguous(address);
  const std::string id = user_id_of(
      address.kind == ChatAddress::Kind::Found ? address.chat_id : std::get<std::string>(arg));
  // The answer has two layers: the outer one fails when the request did, the inner one is absent
  // when the relay has no entry for the id.
  const RelayResult<std::optional<RelayPresence>> answer = app->relay->presence(id);
  if (!answer) return RpcError{rpc_code::kRelayFailed, "could not ask the relay"};
  // Having no entry is a result and not an error, and it is kept apart from a known user who is
  // offline: here "online" is left out altogether.
  if (!answer.value()) return json{{"user_id", id}, {"known", false}};
  const RelayPresence& p = *answer.value();
  return json{{"user_id", id},
              {"known", true},
              {"online", p.online},
              {"platform", p.platform},
              {"version", p.version}};
}

RpcResult rename(const AppHandle& app, const json& params) {
  auto id = chat_param(app, params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&id)) return *e;
  auto name = text_param(params, "name");
  if (auto* e = std::get_if<RpcError>(&name)) return *e;
  // Trimmed as the command trims it.
  const std::string new_name = trim_whitespace(std::get<std::string>(name));
  // text_param accepts a name of blanks only, so emptiness is tested again after trimming: "  Ann
  // " becomes "Ann", while "   " is refused.
  if (new_name.empty()) return bad_params("'name' must not be blank");
  const std::string& chat_id = std::get<std::string>(id);
  if (!rename_entry(app, chat_id, new_name)) return no_chat(chat_id);
  // The new name is already in the state in memory, so a failed save is passed on as "saved":
  // false and not as an error.
  const bool saved = static_cast<bool>(save_all(*app));  // a failure is reported by the save
  return json{{"chat_id", chat_id}, {"name", new_name}, {"saved", saved}};
}

RpcResult delete_chat_method(const AppHandle& app, const json& params) {
  auto id = chat_param(app, params, "chat_id");
  if (auto* e = std::get_if<RpcError>(&id)) return *e;
  const std::string& chat_id = std::get<std::string>(id);
  // The call is the confirmation: a program has no one to ask.
  forget_chat(app, chat_id);
  // As with rename, the chat is gone from memory whether or not the save succeeds; "saved" tells
  // the caller which it was.
  const bool saved = static_cast<bool>(save_all(*app));
  return json{{"chat_id", chat_id}, {"saved", saved}};
}

RpcResult account_reset_method(const AppHandle& app, const json& params) {
  const auto it = params.find("confirm");
  // Compared with the JSON value true, so the text "true" and the number 1 do not count as
  // confirmation.
  if (it == params.end() || *it != json(true)) {
    return bad_params("account_reset erases everything; it needs \"confirm\": true");
  }
  const ResetOutcome reset = reset_account(app, nullptr);
  json result{{"old_identity_retired", reset.old_retired}, {"user_id", reset.user_id}};
  // A failure to retire the old identity does not fail the call: the reset has been carried out
  // and the caller needs the user id, so the problem is added to the result.
  if (!reset.old_retired) result["retire_problem"] = reset.retire_problem;
  return result;
}

RpcResult check_update(const AppHandle& app, const json&) {
  const ReleaseCheckResult checked = check_release(app->relay_settings);
  json result{{"current", CLIENT_VERSION}};
  switch (checked.outcome) {
    case ReleaseCheckOutcome::Unreachable:
      return RpcError{rpc_code::kRelayFailed, "could not check for updates"};
    case ReleaseCheckOutcome::NoRelease:
    case ReleaseCheckOutcome::Unreadable:
    case ReleaseCheckOutcome::Refused:
      // Nothing newer to take: an answer, not a failure. The reason a
      // refused offer was refused is on standard error.
      result["available"] = false;
      result["offered"] = checked.outcome == ReleaseCheckOutcome::Refused ? "rejected" : "none";
      return result;
    case ReleaseCheckOutcome::Offered:
      break;
  }
  const std::optional<ReleaseInfo>& release = checked.release;
  // An offer of the installed version or of an older one ends as "available": false without
  // release details. The details are present only when there is something newer to install.
  const bool newer =
      is_newer(parse_release_version(release->version), parse_release_version(CLIENT_VERSION));
  result["available"] = newer;
  if (newer) {
    result["version"] = release->version;
    result["changelog"] = release->changelog;
    result["file_size"] = release->file_size;
  }
  return result;
}

using Method = std::function<RpcResult(const AppHandle&, const json&)>;

// Built on the first call and kept for the life of the program. The three contact rules differ
// only in the function given to contact_rule, which the lambdas fill in to match the common
// signature.
const std::map<std::string, Method>& methods() {
  static const std::map<std::string, Method> table = {
      {"send", send},
      {"add_contact", add_contact_method},
      {"invite", invite},
      {"chats", chats},
      {"history", history},
      {"mark_read", mark_read},
      {"block", [](const AppHandle& a, const json& p) { return contact_rule(a, p, block_sender); }},
      {"unblock",
       [](const AppHandle& a, const json& p) { return contact_rule(a, p, unblock_sender); }},
      {"accept",
       [](const AppHandle& a, const json& p) { return contact_rule(a, p, accept_request); }},
      {"fingerprint", fingerprint},
      {"info", info},
      {"online", online},
      {"rename", rename},
      {"delete", delete_chat_method},
      {"account_reset", account_reset_method},
      {"check_update", check_update},
  };
  return table;
}

}  // namespace

std::optional<RpcResult> call_method(const AppHandle& app, const std::string& method,
                                     const json& params) {
  const auto it = methods().find(method);
  // Absent means that the name is unknown, which the caller must keep apart from an error returned
  // by a method that did run.
  if (it == methods().end()) return std::nullopt;
  return it->second(app, params);
}

}  // namespace qn
