/*
 * Checks link_updater, which registers the updater's adapters for preferences, the cloud client
 * and the offline replica. Each adapter looks up the matching shell state when it is called, not
 * when it is linked. States managed later, such as the session created by setup or the replica
 * state, are therefore picked up by adapters that were linked before they existed. Until then,
 * each adapter answers with an empty value.
 */
#include "main/updater_links.h"

#include "main/startup.h"
#include "prefs/prefs.h"
#include "replica/replica_state.h"
#include "session/session.h"
#include "support/fake_http.h"
#include "support/fake_platform.h"
#include "updater/neighbours.h"

#include <gtest/gtest.h>

#include <memory>

namespace tovek::shell {
namespace {

using testing::FakeApp;
using testing::FakeHttpClient;

TEST(UpdaterLinksTest, TheShellsStateLinksTheUpdater)
{
    FakeApp app;
    register_shell_state(app, std::make_shared<const ShellContext>());
    EXPECT_NE(app.try_state<updater::UpdatePreferences>(), nullptr);
    EXPECT_NE(app.try_state<updater::CloudClient>(), nullptr);
    EXPECT_NE(app.try_state<updater::OfflineReplica>(), nullptr);
}

// The session's state is made by setup, after the updater was linked.
TEST(UpdaterLinksTest, TheCloudIsTheSessionsClientOnceTheSessionExists)
{
    FakeApp app;
    link_updater(app);
    auto& cloud = app.state<updater::CloudClient>();
    // The outer optional is empty while there is no session to send through.
    EXPECT_FALSE(cloud.get("https://cloud.example/api/health").has_value());

    auto http = std::make_shared<FakeHttpClient>();
    app.manage(std::make_shared<session::SessionState>(http));
    http->queue(503, "later");
    http->queue_failure("connection refused");

    auto answered = cloud.get("https://cloud.example/api/health");
    ASSERT_TRUE(answered.has_value());
    // An HTTP error status such as 503 is still a successful answer carrying that status and body.
    // Only a transport failure becomes an error, with the client's message.
    ASSERT_TRUE(answered->ok()) << answered->error();
    EXPECT_EQ((*answered)->status, 503);
    EXPECT_EQ((*answered)->body, "later");
    auto failed = cloud.get("https://cloud.example/api/health");
    ASSERT_TRUE(failed.has_value());
    ASSERT_FALSE(failed->ok());
    EXPECT_EQ(failed->error(), "connection refused");

    auto requests = http->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].url, "https://cloud.example/api/health");
}

// A preference changed while the shell runs reaches the updater at once, and
// the updater's changes are the user's stored preferences.
TEST(UpdaterLinksTest, TheUpdatePreferencesAreTheStoredPreferences)
{
    FakeApp app;
    app.manage(std::make_shared<prefs::PrefsState>());
    link_updater(app);
    auto& updates = app.state<updater::UpdatePreferences>();
    // UpdatePrefs compares as {install_on_quit, auto_download}. A fresh store gives both as true,
    // and the next check shows auto_download as the second field.
    EXPECT_EQ(updates.current(), (UpdatePrefs{true, true}));

    prefs::prefs_change(app.state<prefs::PrefsState>(), app, [](prefs::Prefs& stored) { stored.updates.auto_download = false; });
    EXPECT_EQ(updates.current(), (UpdatePrefs{true, false}));

    updates.change([](UpdatePrefs& changed) { changed.install_on_quit = false; });
    updates.change_rollout_bucket([](std::optional<std::uint8_t>& bucket) { bucket = 42; });
    auto stored = prefs::load_prefs(app);
    // load_prefs reads the stored preferences anew, so this shows that both the flag change and
    // the rollout bucket were written through.
    EXPECT_EQ(stored.updates, (UpdatePrefs{false, false}));
    EXPECT_EQ(stored.rollout_bucket, std::optional<std::uint8_t>(42));
    EXPECT_EQ(updates.rollout_bucket(), std::optional<std::uint8_t>(42));
}

TEST(UpdaterLinksTest, TheReplicaIsTheReplicasStateWhenTheShellHasOne)
{
    FakeApp app;
    link_updater(app);
    auto& replica = app.state<updater::OfflineReplica>();
    EXPECT_EQ(replica.operation_lock(), nullptr);
    EXPECT_FALSE(replica.sidecar_status(std::chrono::milliseconds(100)).has_value());
    EXPECT_FALSE(replica.stop_sidecar(std::chrono::milliseconds(100)).has_value());

    auto state = std::make_shared<replica::ReplicaState>();
    app.manage(state);
    // The adapter hands out the replica state's own operation lock pointer, not a copy.
    EXPECT_EQ(replica.operation_lock(), state->op_lock);
    // No sidecar runs: nothing is asked and nothing stopped.
    EXPECT_FALSE(replica.sidecar_status(std::chrono::milliseconds(100)).has_value());
    EXPECT_FALSE(replica.stop_sidecar(std::chrono::milliseconds(100)).has_value());
}

} // namespace
} // namespace tovek::shell
