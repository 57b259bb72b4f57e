/*
 * Checks the session commands when a company replica is open through a sidecar. In the replica
 * window, refresh_session asks the sidecar for a local session after a nonce-and-HMAC handshake.
 * It refuses malformed answers, passes on the sidecar's error detail, and refuses windows whose
 * sidecar has been replaced. clear_session locks the running sidecar's company in the keychain and
 * forgets a selected checkout it cannot read. Each test installs a sleeping sidecar into the
 * shared ReplicaState before it uses that sidecar's window, because the window is judged against
 * the current sidecar.
 */
#include "session/session_commands.h"

#include "replica/device_binding.h"
#include "replica/keys.h"
#include "replica/replica_state.h"
#include "replica/sidecar_fixture.h"
#include "session_fixture.h"
#include "support/loopback_server.h"

namespace tovek::session {
namespace {

using testing::LoopbackServer;
using testing::ServedRequest;

// The three ids reappear in the expected open request: the first as userId, the second as deviceId
// and the third as companyId.
const replica::Profile owner{"11111111-2222-4333-8444-555555555555", "66666666-7777-4888-9999-aaaaaaaaaaaa",
    "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff"};

// The handler and sleeping_sidecar both take their key from here, so the proof the handler
// computes is made with the same bytes the shell holds for that sidecar.
replica::Key32 secret()
{
    replica::Key32 key{};
    key.fill(0x24);
    return key;
}

// A sidecar that proves itself and answers "open" with `open_answer`.
LoopbackServer::Handler sidecar_answering(std::string open_answer)
{
    // A GET is the proof challenge, and any other request (the open) gets open_answer as it
    // stands.
    return [open_answer](const ServedRequest& request) {
        if (request.method == "GET") {
            // Everything after "nonce=" is taken as the nonce, so this relies on nonce being the
            // last query parameter; the 6 skips the text "nonce=".
            auto nonce = request.target.substr(request.target.find("nonce=") + 6);
            auto key = secret();
            // HMAC-SHA256 over the raw nonce bytes, hex-encoded, as the "proof" field.
            auto proof = protocol::hmac_sha256_hex(key, std::span(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()));
            return LoopbackServer::answer(200, R"({"proof":")" + proof + "\"}");
        }
        // open_answer is already a complete response built with LoopbackServer::answer.
        return open_answer;
    };
}

class ReplicaSessionCommands : public SessionFixture {
protected:
    // The window counts as the replica window because of its label, which callers take from the
    // sidecar's window_label; value() assumes the open succeeds.
    std::shared_ptr<platform::Window> open_replica_window(const std::string& label)
    {
        platform::WindowSpec spec;
        spec.label = label;
        spec.url = "http://127.0.0.1:5000/";
        return app.windows().open(spec).value();
    }

    // This is the same ReplicaState instance that SessionFixture's constructor handed to
    // app.manage.
    replica::ReplicaState& replica_state() { return app.state<replica::ReplicaState>(); }
};

TEST_F(ReplicaSessionCommands, RefreshInTheReplicaWindowAsksItsSidecarForALocalSession)
{
    LoopbackServer server(sidecar_answering(LoopbackServer::answer(200,
        R"({"token":"local.jwt","user":{"id":"11111111-2222-4333-8444-555555555555"},"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","expiresAt":"2099-01-01T00:00:00Z"})")));
    auto sidecar = replica::testing_support::sleeping_sidecar(server.port(), secret(), owner);
    replica::set_current_sidecar(replica_state(), sidecar);
    auto window = open_replica_window(sidecar->window_label);

    auto answer = refresh_session(app, window);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, R"({"ok":true,"token":"local.jwt","expiresAt":"2099-01-01T00:00:00Z"})");
    auto requests = server.requests();
    // Two requests reach the sidecar: the GET that proves it, then the open.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/api/replica/open");
    EXPECT_EQ(requests[1].body,
        R"({"companyId":"bbbbbbbb-cccc-4ddd-8eee-ffffffffffff","deviceId":"66666666-7777-4888-9999-aaaaaaaaaaaa","userId":"11111111-2222-4333-8444-555555555555"})");
    // A local session stays in the replica window, so the shared session state keeps nothing from
    // it.
    EXPECT_EQ(current_session(*state), std::nullopt); // neither stored nor pushed
    // No request reaches the cloud client.
    EXPECT_TRUE(http->requests().empty());
}

TEST_F(ReplicaSessionCommands, RefreshRefusesAnswersThatAreNotASessionAndPassesOnSidecarErrors)
{
    LoopbackServer not_session(sidecar_answering(LoopbackServer::answer(200, R"({"token":"x"})")));
    auto sidecar = replica::testing_support::sleeping_sidecar(not_session.port(), secret(), owner);
    replica::set_current_sidecar(replica_state(), sidecar);
    auto window = open_replica_window(sidecar->window_label);
    // An answer carrying only a token lacks user, companyId and expiresAt, so it is refused with
    // the fixed local-session error.
    EXPECT_EQ(refresh_session(app, window).error(), "Neplatná lokálna relácia.");

    LoopbackServer refusing(sidecar_answering(LoopbackServer::answer(409, R"({"detail":"Databáza patrí inej firme."})")));
    auto other = replica::testing_support::sleeping_sidecar(refusing.port(), secret(), owner);
    replica::set_current_sidecar(replica_state(), other);
    auto other_window = open_replica_window(other->window_label);
    // On a 409 answer, the sidecar's "detail" text becomes the command's error word for word.
    EXPECT_EQ(refresh_session(app, other_window).error(), "Databáza patrí inej firme.");
}

TEST_F(ReplicaSessionCommands, RefreshFromAWindowWhoseSidecarWasReplacedIsRefused)
{
    // No server listens on port 1, so getting this exact error shows the window check refuses
    // before any request is sent.
    auto first = replica::testing_support::sleeping_sidecar(1, secret(), owner);
    auto window = open_replica_window(first->window_label);
    // A new sidecar built from the same port, key and profile still counts as a replacement for
    // the window opened with the first one.
    replica::set_current_sidecar(replica_state(), replica::testing_support::sleeping_sidecar(1, secret(), owner));
    EXPECT_EQ(refresh_session(app, window).error(), "Firma už nie je otvorená.");
}

TEST_F(ReplicaSessionCommands, SignOutLocksTheCompanyOfTheRunningSidecarWhileTheBindingMatches)
{
    std::filesystem::create_directories(*app.paths().app_data_dir / "replicas");
    put_token(old_token);
    // The binding ties the user, the device and the device token that is current now, so at
    // sign-out it matches the running sidecar's owner.
    auto binding = replica::binding_for(owner.user_id, owner.device_id, old_token);
    ASSERT_TRUE(replica::store_device_binding(app, binding).ok());
    replica::set_current_sidecar(replica_state(), replica::testing_support::sleeping_sidecar(1, secret(), owner));

    auto answer = clear_session(app, *state);
    ASSERT_TRUE(answer.ok()) << answer.error();
    // The lock is stored under the service bundle_id + ".replica" and the account "locked-"
    // followed by the user id.
    auto locked = app.fake_keychain().peek(app.config().bundle_id + ".replica", "locked-" + owner.user_id);
    ASSERT_TRUE(locked.has_value());
    // The stored value is the profile together with the device token that was current before
    // sign-out.
    EXPECT_EQ(*locked, replica::to_json(replica::LockedCheckout{owner, old_token}));
    EXPECT_EQ(stored_token(), std::nullopt);
}

TEST_F(ReplicaSessionCommands, SignOutWithAnUnreadableCheckoutSignsOutAndForgetsIt)
{
    std::filesystem::create_directories(*app.paths().app_data_dir / "replicas");
    put_token(old_token);
    set_current_session(*state, session("access", "2099-01-01T00:00:00Z"));
    // A JSON array is not a readable checkout; sign-out still succeeds and removes the entry.
    app.fake_keychain().put(app.config().bundle_id + ".replica", "selected-checkout", "[]");
    auto answer = clear_session(app, *state);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_FALSE(current_session(*state).has_value());
    EXPECT_EQ(stored_token(), std::nullopt);
    EXPECT_FALSE(app.fake_keychain().peek(app.config().bundle_id + ".replica", "selected-checkout").has_value());
}

} // namespace
} // namespace tovek::session
