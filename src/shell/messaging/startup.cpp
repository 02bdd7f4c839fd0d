#include "shell/messaging/startup.h"

#include <chrono>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <quillnest_crypto.h>

#include <quillnest_possession.h>

#include "base/registration_proof.h"
#include "build_config.h"
#include "shell/app/console_lines.h"
#include "shell/messaging/outbox_post.h"
#include "shell/messaging/program_end.h"
#include "text/screen_text.h"
#include "shell/messaging/push_host.h"
#include "relay_client/relay_api.h"
#include "relay_client/relay_http.h"
#include "storage/chat_store.h"
#include "storage/identity_store.h"
#include "storage/prekey_store.h"
#include "shell/app/app_store.h"
#include "shell/app/contact_rules.h"
#include "storage/secure_store.h"
#include "update/release_check.h"

namespace qn {

namespace {

constexpr int kOneTimePreKeys = 10;
constexpr auto kPushChannelGrace = std::chrono::milliseconds(800);

// The signature of a signed pre-key public, or the empty text when signing
// fails (peers then refuse the bundle instead of trusting it).
std::string sign_pre_key(const std::string& pre_key_public, const std::string& ed25519_sk) {
  auto signature = crypto::ed25519_sign(pre_key_public, ed25519_sk);
  return signature ? signature.value() : std::string();
}

// False when the relay did not take the bundle. `quiet`: the background
// retry, which prints nothing of its own.
bool reupload_pre_keys(const AppHandle& app, bool quiet = false) {
  if (!quiet) print_out("Using existing PreKey bundle\n");
  const auto spk_public = signed_pre_key_public(app->data);
  const auto spk_secret = signed_pre_key_secret(app->data);
  if (!spk_public || !spk_secret) return false;
  const std::vector<std::string> one_time = one_time_pre_key_publics(app->data);

  // Held across the upload so the identity cannot change under the bundle;
  // the request layer bounds how long the relay may take.
  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  const std::string signature = sign_pre_key(*spk_public, s.ed25519_sk);
  // A failure is reported by the request layer; peers use the bundle already there.
  const bool uploaded = app->relay->upload_prekeys(
      PrekeyUpload{s.user_id, s.ed25519_pk, *spk_public, signature, one_time}).ok();
  if (!quiet)
    print_out("  PreKey re-uploaded to relay (" + std::to_string(one_time.size()) + " OTKs)\n");
  return uploaded;
}

bool generate_pre_keys(const AppHandle& app) {
  print_out("Generating new PreKey bundle...\n");
  std::string ed25519_sk;
  {
    std::lock_guard lock(app->mu);
    ed25519_sk = app->state.ed25519_sk;
  }
  const crypto::KeyPair signed_pre_key = crypto::generate_x25519_keypair();
  const std::string signature = sign_pre_key(signed_pre_key.public_hex, ed25519_sk);
  crypto::wipe(ed25519_sk);
  PreKeyRecords keys{signed_pre_key.secret_hex, signed_pre_key.public_hex, {}, {}};
  for (int i = 0; i < kOneTimePreKeys; ++i) {
    crypto::KeyPair pair = crypto::generate_x25519_keypair();
    keys.one_time_secrets.push_back(pair.secret_hex);
    keys.one_time_publics.push_back(pair.public_hex);
  }
  const SaveResult saved = save_pre_keys(app->data, keys);
  for (std::string& secret : keys.one_time_secrets) crypto::wipe(secret);
  crypto::wipe(keys.signed_secret);
  const std::vector<std::string>& public_list = keys.one_time_publics;
  if (!saved) {
    // A published bundle whose secrets are gone would make every handshake
    // to this user fail; without one, peers write by the legacy scheme and
    // the next start makes new pre-keys.
    print_err("[!] PreKey bundle not published: its secrets could not be saved\n");
    return true;  // nothing the relay could fix
  }

  std::string user_id;
  std::string ed25519_pk;
  {
    std::lock_guard lock(app->mu);
    user_id = app->state.user_id;
    ed25519_pk = app->state.ed25519_pk;
  }
  // A failure is reported by the request layer; the saved bundle is uploaded
  // again once the relay answers.
  return app->relay->upload_prekeys(
      PrekeyUpload{user_id, ed25519_pk, signed_pre_key.public_hex, signature, public_list}).ok();
}

struct OwnKeys {
  std::string user_id;
  std::string x25519_pk;
  std::string x25519_sk;
  std::string ed25519_pk;
  std::string ed25519_sk;
  ~OwnKeys() {
    crypto::wipe(x25519_sk);
    crypto::wipe(ed25519_sk);
  }
};

// The proof for the relay whose key is `relay_key` that we hold both
// secrets; nothing when it cannot be made.
std::optional<RegistrationProof> registration_proof(const OwnKeys& k,
                                                    const std::string& relay_key) {
  const std::string statement =
      registration_statement(k.user_id, k.x25519_pk, k.ed25519_pk, relay_key);
  auto signature = crypto::ed25519_sign(crypto::hex_encode(statement), k.ed25519_sk);
  auto mac = crypto::x25519_possession_mac(k.x25519_sk, relay_key, statement);
  if (!signature.ok() || !mac.ok()) return std::nullopt;
  return RegistrationProof{std::move(signature.value()), std::move(mac.value())};
}

// Whoever registered our id first owns it at the relay: our messages and
// push channel would be theirs. Said loudly, once per run, in either mode.
void check_relay_holds_our_keys(const AppHandle& app, const OwnKeys& k) {
  const RelayResult<RelayIdentity> found = app->relay->identity(k.user_id);
  if (!found || !found.value().registered) return;
  const RelayIdentity& id = found.value();
  const bool ours = id.x25519_public_key == k.x25519_pk &&
                    (!id.ed25519_public_key || *id.ed25519_public_key == k.ed25519_pk);
  if (ours) return;
  // Registration is tried again at every reconnection while it fails.
  static std::atomic_bool told{false};
  if (told.exchange(true)) return;
  std::lock_guard lock(app->mu);
  background_print(app->state,
                   "[!] The relay holds other keys for your id " + k.user_id +
                       ": someone registered it before you, or the relay was restored from an "
                       "older backup. Messages to you may reach whoever holds them, and yours "
                       "may not arrive. Tell the relay's operator.",
                   LineKind::Essential);
}

// Registers the identity, with proof of both keys where the relay takes one;
// false when the relay did not take it.
bool register_identity(const AppHandle& app) {
  OwnKeys k;
  {
    std::lock_guard lock(app->mu);
    const AppState& s = app->state;
    k.user_id = s.user_id;
    k.x25519_pk = s.x25519_pk;
    k.x25519_sk = s.x25519_sk;
    k.ed25519_pk = s.ed25519_pk;
    k.ed25519_sk = s.ed25519_sk;
  }
  // Failures are reported by the request layer.
  const bool key = app->relay->register_key(k.user_id, k.x25519_pk).ok();
  // A relay that gives no key for proofs takes the plain form.
  const RelayResult<std::string> relay_key = app->relay->registration_key();
  const std::optional<RegistrationProof> proof =
      relay_key ? registration_proof(k, relay_key.value()) : std::nullopt;
  const bool identity =
      proof ? app->relay->register_identity_proven(k.user_id, k.x25519_pk, k.ed25519_pk, *proof).ok()
            : app->relay->register_identity(k.user_id, k.x25519_pk, k.ed25519_pk).ok();
  if (relay_key) check_relay_holds_our_keys(app, k);
  return identity && key;
}

}  // namespace

void run_startup(const AppHandle& app) {
  const IdentityOrigin origin = load_or_create_identity(*app);
  if (origin == IdentityOrigin::Unsaved) {
    // Registering it anyway would leave an identity at the relay whose keys
    // are lost at exit; the next start would make and register another.
    print_err("[!] The new identity could not be saved, so it was not registered. "
              "Make room in the data folder or fix its permissions, then start again.\n");
    end_process(app, 1);
  }
  {
    std::lock_guard lock(app->mu);
    const AppState& s = app->state;
    // state.json is a file anyone with access to the folder may have edited.
    print_out((origin == IdentityOrigin::Loaded ? "Identity loaded: " : "New identity: ") +
              screen_safe(s.user_id) + "\n");
    print_out("Display name: " + screen_safe(s.display_name) + "\n");
  }
  publish_identity(app);
}

void publish_identity(const AppHandle& app) {
  // Start-up goes on whatever the relay says: without it, messages wait in
  // the outbox and the registration is made again once it answers.
  bool published = register_identity(app);
  published = (signed_pre_key_secret(app->data) ? reupload_pre_keys(app) : generate_pre_keys(app)) &&
              published;
  {
    std::lock_guard lock(app->mu);
    app->state.published = published;
  }
  const std::string relay = screen_safe(app->relay_settings.http_base());
  if (published) {
    print_out("Connected to relay: " + relay + "\n\n");
  } else {
    print_out("Relay not reachable: " + relay +
              " — will keep trying; messages you send wait until it answers\n\n");
  }
}

void publish_again(const AppHandle& app) {
  {
    std::lock_guard lock(app->mu);
    if (app->state.published) return;
  }
  if (!register_identity(app) || !reupload_pre_keys(app, /*quiet=*/true)) return;
  std::lock_guard lock(app->mu);
  app->state.published = true;
  background_print(app->state, "Connected to relay: " + app->relay_settings.http_base());
}

void announce_update(const AppHandle& app) {
  announce_update(app, [&app] { return check_for_update(app->relay_settings); });
}

void announce_update(const AppHandle& app,
                     const std::function<std::optional<ReleaseInfo>()>& check) {
  std::optional<ReleaseInfo> release = check();
  if (!release) return;
  if (!is_newer(parse_release_version(release->version), parse_release_version(CLIENT_VERSION))) {
    return;
  }
  print_out(std::string("\n🆕 Доступно обновление: ") + CLIENT_VERSION + " → " +
            screen_safe(release->version) + "\n");
  print_out("   Наберите /update, чтобы установить.\n\n");
  std::lock_guard lock(app->mu);
  app->state.pending_update = std::move(release);
}

void start_background(const AppHandle& app) {
  // The stores are in memory before the channel can deliver anything, so a
  // drained offline message never meets (and never saves over) empty stores.
  load_stores(*app);
  load_contact_rules(*app);
  std::shared_ptr<PushChannel> task = start_push_channel(app);
  {
    std::lock_guard lock(app->mu);
    app->state.push_task = std::move(task);
  }
  // Lets the channel's first status lines appear before the chat list.
  std::this_thread::sleep_for(kPushChannelGrace);
  // What a crash or an outage left unsent goes out first, as sealed then.
  (void)post_outbox(app, false, Announce::Background);

  std::lock_guard lock(app->mu);
  const AppState& s = app->state;
  if (s.chats.empty()) return;
  std::string text = "Saved chats:\n";
  for (const auto& [peer_id, chat] : s.chats) {
    // chats.json keeps names and keys as peers sent them.
    text += "  " + screen_safe(peer_id) + " — " + screen_safe(chat.name) + " (" +
            std::to_string(chat.unread) + " unread)\n";
  }
  text += "\n";
  print_out(text);
}

}  // namespace qn
