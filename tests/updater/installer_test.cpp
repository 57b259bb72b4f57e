// The install in place on real files: a package unpacked beside a real
// installed tree, checked and swapped in; damaged and hostile packages, a
// failing disk and a process killed at each step never leave a broken tree.
#include "updater/installer.h"

#include "support/package_builder.h"
#include "support/small_file_system.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <fmt/format.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <cstdlib>

namespace tovek::updater {
namespace {

using testing::PackageEntry;
using Kind = PackageEntry::Kind;

class InstallerTest : public ::testing::Test {
protected:
    InstallerTest()
    {
        testing::write_installed_tree(prefix(), old_entries);
        old_tree = testing::describe_tree(app_dir());
    }

    std::filesystem::path prefix() const { return m_root / "prefix"; }
    std::filesystem::path app_dir() const { return prefix() / "lib" / "tovek-shell"; }
    std::filesystem::path executable() const { return app_dir() / "tovek-shell"; }

    std::shared_ptr<Installer> installer(InstallStepHook hook = {}) const { return make_installer(executable(), InstallLayout{}, std::move(hook)); }

    // What lies in lib/ besides the installation folder.
    std::vector<std::string> beside_app_dir() const
    {
        return testing::names_in_folder_except(prefix() / "lib", "tovek-shell");
    }

    void expect_old_tree_only() const
    {
        EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
        EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
    }

    testing::TempDir m_root;
    std::vector<PackageEntry> old_entries = testing::installed_tree_entries("0.2.1", "old");
    std::vector<PackageEntry> new_entries = testing::installed_tree_entries("0.2.2", "new");
    std::string old_tree;
};

std::string new_tree_text()
{
    return "replica/\n"
           "replica/index.html 644 <p>new</p>\n"
           "tovek-replica 755 #!/bin/sh\necho new\n\n"
           "tovek-shell 755 #!/bin/sh\necho Tovek 0.2.2\n\n"
           "version 644 0.2.2\n\n";
}

TEST_F(InstallerTest, PackageReplacesTheWholeApplicationFolderAndLeavesNothingBeside)
{
    testing::write_file(app_dir() / "only-in-the-old-version", "x");
    ASSERT_TRUE(installer()->check_place().ok());

    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(testing::describe_tree(app_dir()), new_tree_text());
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
    // Outside the application folder the installed tree stays as it was.
    EXPECT_FALSE(std::filesystem::exists(prefix() / "bin"));
}

TEST_F(InstallerTest, StepsComeInOrder)
{
    std::vector<std::string> steps;
    auto installed = installer([&](InstallStep step) -> Result<void> {
        steps.emplace_back(install_step_name(step));
        return {};
    })->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(steps, (std::vector<std::string>{"unpacking", "unpacked", "checked", "exchanged", "committed", "cleaned"}));
}

TEST_F(InstallerTest, PermissionsKeepExecutableBitsAndDropSpecialAndWritableByOthers)
{
    new_entries.push_back({"./lib/tovek-shell/tool", Kind::File, 04777, "t"});
    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");
    ASSERT_TRUE(installed.ok()) << installed.error().text;
    struct stat info{};
    ASSERT_EQ(::stat((app_dir() / "tool").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0755u);
}

TEST_F(InstallerTest, LinkInsideTheFolderIsKept)
{
    new_entries.push_back({"./lib/tovek-shell/replica/start.html", Kind::Link, 0777, "index.html"});
    new_entries.push_back({"./lib/tovek-shell/pages", Kind::Link, 0777, "./replica/../replica"});
    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");
    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(std::filesystem::read_symlink(app_dir() / "replica" / "start.html"), "index.html");
    EXPECT_EQ(testing::read_file(app_dir() / "pages" / "index.html"), "<p>new</p>");
}

TEST_F(InstallerTest, PackageWithoutVersionFileIsInstalled)
{
    std::erase_if(new_entries, [](const PackageEntry& entry) { return entry.path.ends_with("/version"); });
    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");
    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_FALSE(std::filesystem::exists(app_dir() / "version"));
}

void set_shell(std::vector<PackageEntry>& entries, std::string script)
{
    for (auto& entry : entries) {
        if (entry.path == "./lib/tovek-shell/tovek-shell")
            entry.content = std::move(script);
    }
}

// The new shell answers in an empty environment: nothing of this process's
// (its HOME, a library path, a test switch) reaches the program on trial.
TEST_F(InstallerTest, NewShellIsAskedInAnEmptyEnvironment)
{
    set_shell(new_entries, "#!/bin/sh\nif [ -z \"$HOME\" ]; then echo Tovek 0.2.2; fi\n");
    ASSERT_NE(std::getenv("HOME"), nullptr);

    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
}

// A busy computer may take several seconds to start a good new shell; that
// alone does not refuse the update.
TEST_F(InstallerTest, NewShellThatAnswersAfterSomeSecondsIsInstalled)
{
    set_shell(new_entries, "#!/bin/sh\n/bin/sleep 6\necho Tovek 0.2.2\n");

    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(testing::read_file(app_dir() / "version"), "0.2.2\n");
}

// A shell that never answers is killed with what it started once the deadline
// passes, and the install is refused.
TEST_F(InstallerTest, NewShellThatDoesNotAnswerIsRefusedAfterTheDeadline)
{
    auto pid_file = m_root / "started.pid";
    set_shell(new_entries, "#!/bin/sh\n/bin/sleep 600 &\necho $! > '" + pid_file.string() + "'\nexec /bin/sleep 600\n");
    InstallLayout layout;
    layout.start_deadline = std::chrono::milliseconds(300);

    auto installed = make_installer(executable(), layout)->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "the new version does not start: it did not answer within 300 ms");
    expect_old_tree_only();
    // What the shell started in the background ends too (it was killed with
    // the shell's group; it may take a moment to die).
    pid_t started = std::stoi(testing::read_file(pid_file));
    int ends = static_cast<int>(::syscall(SYS_pidfd_open, started, 0));
    if (ends >= 0) {
        pollfd ended{ends, POLLIN, 0};
        EXPECT_EQ(::poll(&ended, 1, static_cast<int>(testing::wait_bound.count())), 1) << "the background process to end";
        ::close(ends);
    } else {
        EXPECT_EQ(errno, ESRCH);
    }
}

struct RefusedPackage {
    std::string name;
    std::function<void(std::vector<PackageEntry>&)> change;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const RefusedPackage& refused) { return out << refused.name; }

void add(std::vector<PackageEntry>& entries, PackageEntry entry) { entries.push_back(std::move(entry)); }

void remove_entry(std::vector<PackageEntry>& entries, std::string_view suffix)
{
    std::erase_if(entries, [&](const PackageEntry& entry) { return entry.path.ends_with(suffix); });
}

const RefusedPackage refused_packages[] = {
    {"AbsolutePath", [](auto& e) { add(e, {"/lib/tovek-shell/x", Kind::File, 0644, "x"}); }, "entry 10 of the package points outside its folder"},
    {"ClimbingPath", [](auto& e) { add(e, {"./lib/tovek-shell/../../x", Kind::File, 0644, "x"}); }, "entry 10 of the package points outside its folder"},
    {"LinkToAnAbsolutePath", [](auto& e) { add(e, {"./lib/tovek-shell/etc", Kind::Link, 0777, "/etc"}); }, "entry 10 of the package links outside its folder"},
    {"LinkClimbingOut", [](auto& e) { add(e, {"./lib/tovek-shell/replica/up", Kind::Link, 0777, "../../x"}); }, "entry 10 of the package links outside its folder"},
    {"WriteThroughALink",
        [](auto& e) {
            add(e, {"./lib/tovek-shell/dir", Kind::Link, 0777, "replica"});
            add(e, {"./lib/tovek-shell/dir/x", Kind::File, 0644, "x"});
        },
        "cannot open a folder of the package: Not a directory"},
    {"HardLink", [](auto& e) { add(e, {"./lib/tovek-shell/copy", Kind::HardLink, 0644, "./lib/tovek-shell/version"}); }, "entry 10 of the package is a hard link"},
    {"Fifo", [](auto& e) { add(e, {"./lib/tovek-shell/pipe", Kind::Fifo, 0644, ""}); }, "entry 10 of the package is neither a file, a folder nor a link"},
    {"Device", [](auto& e) { add(e, {"./lib/tovek-shell/null", Kind::CharDevice, 0644, ""}); }, "entry 10 of the package is neither a file, a folder nor a link"},
    {"FileNamedTwice", [](auto& e) { add(e, {"./lib/tovek-shell/version", Kind::File, 0644, "0.2.2\n"}); }, "entry 10 of the package names a file twice"},
    {"NoShell", [](auto& e) { remove_entry(e, "/tovek-shell/tovek-shell"); }, "the package lacks the executable tovek-shell"},
    {"NoSidecar", [](auto& e) { remove_entry(e, "/tovek-replica"); }, "the package lacks the executable tovek-replica"},
    {"ShellNotExecutable", [](auto& e) { e[5].mode = 0644; }, "the package lacks the executable tovek-shell"},
    {"ShellIsALink", [](auto& e) { e[5] = {"./lib/tovek-shell/tovek-shell", Kind::Link, 0777, "tovek-replica"}; }, "the package lacks the executable tovek-shell"},
    {"OtherVersion", [](auto& e) { e[7].content = "0.2.3\n"; }, "the package holds another version than the one offered"},
    // Refused at its header, before a byte of it is reserved, whatever room
    // the disk has.
    {"DeclaresATerabyte", [](auto& e) { add(e, {"./lib/tovek-shell/huge.bin", Kind::File, 0644, "x", 1ull << 40}); }, "the package unpacks to too many bytes"},
    {"NoApplicationFolder", [](auto& e) { remove_entry(e, ""); add(e, {"./bin/tovek-shell", Kind::File, 0755, "x"}); }, "the package holds no application folder"},
};

class RefusedPackageTest : public InstallerTest, public ::testing::WithParamInterface<RefusedPackage> {};

TEST_P(RefusedPackageTest, LeavesTheInstallationAsItWas)
{
    auto entries = new_entries;
    GetParam().change(entries);

    auto installed = installer()->install(testing::make_package(entries), "0.2.2");

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, GetParam().error);
    expect_old_tree_only();
}

INSTANTIATE_TEST_SUITE_P(Packages, RefusedPackageTest, ::testing::ValuesIn(refused_packages),
    [](const auto& info) { return info.param.name; });

// Links that each look harmless as text but lead elsewhere once the system
// follows the links they pass: a ".." after a link leaves the link's target.
struct LinkChain {
    std::string name;
    std::vector<PackageEntry> links;
    std::string error; // empty when the links are installed
};

std::ostream& operator<<(std::ostream& out, const LinkChain& chain) { return out << chain.name; }

PackageEntry link(std::string path, std::string target) { return {"./lib/tovek-shell/" + std::move(path), Kind::Link, 0777, std::move(target)}; }

const LinkChain link_chains[] = {
    {"ClimbsOutThroughALinkThatClimbs", {link("a/b/c/up", "../../.."), link("esc", "a/b/c/up/../../../outside")},
        "entry 11 of the package links through another link"},
    {"LinkWrittenWhereAnEarlierTargetPassed", {link("esc", "a/b/c/up/../../../outside"), link("a/b/c/up", "../../..")},
        "entry 11 of the package links through another link"},
    {"ClimbsThroughALinkToTheTop", {link("a/top", ".."), link("a/b", "../a/top/../../x")}, "entry 11 of the package links through another link"},
    {"IntoALinkedFolder", {link("pages", "replica"), link("start.html", "pages/index.html")}, "entry 11 of the package links through another link"},
    {"ClimbsOutOnItsOwn", {link("a/b/c/up", "../../../..")}, "entry 10 of the package links outside its folder"},
    // A link to the top of the tree, and links to links, stay inside.
    {"LinkToTheTop", {link("a/b/c/up", "../../..")}, ""},
    {"LinkToALink", {link("replica/start.html", "index.html"), link("home.html", "replica/start.html")}, ""},
    {"LinkToALinkedFolder", {link("pages", "replica"), link("site", "./pages")}, ""},
    {"ClimbsBackThroughFolders", {link("replica/self", "../replica/../replica/index.html")}, ""},
};

class LinkChainTest : public InstallerTest, public ::testing::WithParamInterface<LinkChain> {};

TEST_P(LinkChainTest, LinksAreJudgedByWhereTheSystemFollowsThem)
{
    auto entries = new_entries;
    entries.insert(entries.end(), GetParam().links.begin(), GetParam().links.end());

    auto installed = installer()->install(testing::make_package(entries), "0.2.2");

    if (GetParam().error.empty()) {
        ASSERT_TRUE(installed.ok()) << installed.error().text;
        for (const auto& added : GetParam().links)
            EXPECT_EQ(std::filesystem::read_symlink(prefix() / added.path.substr(2)), added.content) << added.path;
        return;
    }
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, GetParam().error);
    expect_old_tree_only();
}

INSTANTIATE_TEST_SUITE_P(Chains, LinkChainTest, ::testing::ValuesIn(link_chains), [](const auto& info) { return info.param.name; });

// A folder of the new tree vanishes (another process removes it) while the
// last file is written: the install neither reads freed memory (this test
// runs under AddressSanitizer) nor puts the old folder at risk. Several
// counts of folders, so that the vanished one's return would fall on a full
// list of recorded folders.
TEST_F(InstallerTest, FolderRemovedWhileTheLastFileIsWrittenIsHarmless)
{
    for (std::size_t folders : {1u, 2u, 3u, 4u, 5u, 8u, 16u}) {
        SCOPED_TRACE(folders);
        std::vector<PackageEntry> entries{{"./lib/tovek-shell/", Kind::Folder, 0755, ""}};
        for (std::size_t i = 0; i < folders; ++i)
            entries.push_back({fmt::format("./lib/tovek-shell/d{}/", i), Kind::Folder, 0755, ""});
        entries.push_back({"./lib/tovek-shell/last", Kind::File, 0644, std::string(256 * 1024, 'x')});

        bool removed = false;
        auto installed = installer([&](InstallStep step) -> Result<void> {
            if (step != InstallStep::Unpacking)
                return {};
            for (const auto& name : beside_app_dir())
                removed = std::filesystem::remove(prefix() / "lib" / name / "d0") || removed;
            return {};
        })->install(testing::make_package(entries), "0.2.2");

        EXPECT_TRUE(removed);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text, "the package lacks the executable tovek-shell");
        expect_old_tree_only();
    }
}

// Another process moves a folder of the new tree away and leaves a link to
// it in its place between two files of that folder: the second file is
// written neither through the link nor into the moved folder, and the
// install is refused. Both the folder itself and one above it.
TEST_F(InstallerTest, FolderReplacedByALinkBetweenTwoFilesIsRefused)
{
    for (std::string replaced : {"a/b", "a"}) {
        SCOPED_TRACE(replaced);
        auto elsewhere = m_root / "elsewhere";
        std::filesystem::remove_all(elsewhere);
        std::vector<PackageEntry> entries(new_entries.begin(), new_entries.begin() + 5);
        entries.push_back({"./lib/tovek-shell/a/b/first", Kind::File, 0644, "first"});
        entries.push_back({"./lib/tovek-shell/a/b/second", Kind::File, 0644, "second"});
        entries.insert(entries.end(), new_entries.begin() + 5, new_entries.end());

        auto installed = installer([&](InstallStep step) -> Result<void> {
            if (step != InstallStep::Unpacking)
                return {};
            for (const auto& name : beside_app_dir()) {
                auto folder = prefix() / "lib" / name / replaced;
                std::filesystem::rename(folder, elsewhere);
                std::filesystem::create_directory_symlink(elsewhere, folder);
            }
            return {};
        })->install(testing::make_package(entries), "0.2.2");

        EXPECT_FALSE(installed.ok());
        auto moved_first = replaced == "a" ? elsewhere / "b" / "first" : elsewhere / "first";
        EXPECT_TRUE(std::filesystem::exists(moved_first));
        EXPECT_FALSE(std::filesystem::exists(moved_first.parent_path() / "second"));
        expect_old_tree_only();
    }
}

TEST_F(InstallerTest, DamagedArchivesAreRefused)
{
    // Bytes that do not compress, so that the cut falls inside a file.
    std::string noise(256 * 1024, '\0');
    for (std::size_t i = 0; i < noise.size(); ++i)
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    new_entries.push_back({"./lib/tovek-shell/replica/app.js", Kind::File, 0644, noise});
    auto package = testing::make_package(new_entries);
    struct Case {
        std::string name;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"not an archive", "plain text, not gzip", "the package is not a gzip tar archive"},
        {"empty", "", "the package is not a gzip tar archive"},
        {"cut short", package.substr(0, package.size() / 2), "the package is damaged at entry 10"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto installed = installer()->install(c.bytes, "0.2.2");
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error().text, c.error);
        expect_old_tree_only();
    }
}

class FailingStepTest : public InstallerTest, public ::testing::WithParamInterface<InstallStep> {};

// A step that fails (as a full disk makes a write or a flush fail) ends the
// install before the swap with the old folder in place and nothing beside it.
TEST_P(FailingStepTest, FailureBeforeTheSwapKeepsTheOldFolder)
{
    auto installed = installer([](InstallStep step) -> Result<void> {
        if (step == GetParam())
            return make_error("No space left on device");
        return {};
    })->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "No space left on device");
    expect_old_tree_only();
}

INSTANTIATE_TEST_SUITE_P(Steps, FailingStepTest, ::testing::Values(InstallStep::Unpacking, InstallStep::Unpacked, InstallStep::Checked),
    [](const auto& info) { return std::string(install_step_name(info.param)); });

TEST_F(InstallerTest, FailureAfterTheSwapDoesNotUndoTheInstall)
{
    auto installed = installer([](InstallStep step) -> Result<void> {
        if (step == InstallStep::Exchanged)
            return make_error("ignored");
        return {};
    })->install(testing::make_package(new_entries), "0.2.2");
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(testing::describe_tree(app_dir()), new_tree_text());
}

// A real write failure: the child may write files of at most 100 bytes, so
// the shell script fits but the sidecar's pages do not.
TEST_F(InstallerTest, WriteThatFailsHalfWayKeepsTheOldFolder)
{
    new_entries.push_back({"./lib/tovek-shell/replica/big.js", Kind::File, 0644, std::string(4096, 'x')});
    auto package = testing::make_package(new_entries);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto installed = installer()->install(package, "0.2.2");
        std::_Exit(!installed.ok() && installed.error().text.find("File too large") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    expect_old_tree_only();
}

// Sends SIGKILL to the process when the install reaches `step`.
InstallStepHook kill_at(InstallStep step)
{
    return [step](InstallStep reached) -> Result<void> {
        if (reached == step)
            ::kill(::getpid(), SIGKILL);
        return {};
    };
}

class CrashTest : public InstallerTest, public ::testing::WithParamInterface<InstallStep> {};

// The process is killed at the step; the installation folder is whole
// afterwards, old before the swap and new from it on, and the next start
// removes what is left beside it: a killed install holds no lock.
TEST_P(CrashTest, KilledProcessLeavesAWholeInstallation)
{
    auto package = testing::make_package(new_entries);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)installer(kill_at(GetParam()))->install(package, "0.2.2");
        std::_Exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    bool swapped = GetParam() >= InstallStep::Exchanged;
    EXPECT_EQ(testing::describe_tree(app_dir()), swapped ? new_tree_text() : old_tree);
    EXPECT_EQ(beside_app_dir().size(), GetParam() == InstallStep::Cleaned ? 0u : 1u);

    installer()->remove_leftovers();
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
    EXPECT_EQ(testing::describe_tree(app_dir()), swapped ? new_tree_text() : old_tree);
}

INSTANTIATE_TEST_SUITE_P(Steps, CrashTest,
    ::testing::Values(InstallStep::Unpacking, InstallStep::Unpacked, InstallStep::Checked, InstallStep::Exchanged, InstallStep::Committed,
        InstallStep::Cleaned),
    [](const auto& info) { return std::string(install_step_name(info.param)); });

// An install running in a child process, held at one step until the test
// lets it go on: another shell of the same installation, as far as this
// process can tell.
class InstallInAnotherProcess {
public:
    InstallInAnotherProcess(const std::filesystem::path& executable, const std::string& package, InstallStep hold_at)
    {
        if (::pipe2(m_reached, O_CLOEXEC) != 0 || ::pipe2(m_go_on, O_CLOEXEC) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            auto hold = [&](InstallStep step) -> Result<void> {
                char byte = 1;
                if (step == hold_at && (::write(m_reached[1], &byte, 1) != 1 || ::read(m_go_on[0], &byte, 1) != 1))
                    std::_Exit(4);
                return {};
            };
            auto held = make_installer(executable, InstallLayout{}, hold);
            std::_Exit(held->install(package, "0.2.2").ok() ? 0 : 1);
        }
    }
    ~InstallInAnotherProcess()
    {
        if (m_pid > 0 && !m_ended) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        for (int fd : {m_reached[0], m_reached[1], m_go_on[0], m_go_on[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    // Whether the install reached the step (it writes one byte there).
    bool reached()
    {
        char byte = 0;
        return m_pid > 0 && ::read(m_reached[0], &byte, 1) == 1;
    }
    // Lets the install go on and gives its exit status.
    int finish()
    {
        char byte = 1;
        (void)!::write(m_go_on[1], &byte, 1);
        int status = -1;
        ::waitpid(m_pid, &status, 0);
        m_ended = true;
        return status;
    }

private:
    pid_t m_pid = -1;
    bool m_ended = false;
    int m_reached[2] = {-1, -1};
    int m_go_on[2] = {-1, -1};
};

class SecondShellTest : public InstallerTest, public ::testing::WithParamInterface<InstallStep> {};

// The start-up clean-up of a second shell runs while the first one's install
// is at the step: it leaves that install's folder (the new one, or after the
// swap the old one), and the install ends as if alone.
TEST_P(SecondShellTest, CleanUpLeavesARunningInstallAlone)
{
    auto package = testing::make_package(new_entries);
    InstallInAnotherProcess running(executable(), package, GetParam());
    ASSERT_TRUE(running.reached());
    ASSERT_EQ(beside_app_dir().size(), 1u);

    installer()->remove_leftovers();
    EXPECT_EQ(beside_app_dir().size(), 1u);
    // Nor can a second install start on the same installation meanwhile.
    auto second = installer()->install(package, "0.2.2");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().text, "another process is installing an update of this installation");

    int status = running.finish();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(testing::describe_tree(app_dir()), new_tree_text());
    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Steps, SecondShellTest,
    ::testing::Values(InstallStep::Unpacking, InstallStep::Unpacked, InstallStep::Checked, InstallStep::Exchanged, InstallStep::Committed),
    [](const auto& info) { return std::string(install_step_name(info.param)); });

TEST_F(InstallerTest, LeftoversAreRemovedAndOtherFoldersKept)
{
    std::filesystem::create_directories(prefix() / "lib" / ".tovek-shell.update-0123456789ab" / "replica");
    std::filesystem::create_directories(prefix() / "lib" / "other");
    testing::write_file(prefix() / "lib" / ".tovek-shell.update-x", "x");

    installer()->remove_leftovers();

    EXPECT_EQ(beside_app_dir(), std::vector<std::string>{"other"});
    EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
}

TEST_F(InstallerTest, ShellOutsideAnInstalledTreeCannotInstall)
{
    auto elsewhere = make_installer(prefix() / "build" / "bin" / "tovek-shell", InstallLayout{});
    std::filesystem::create_directories(prefix() / "build" / "bin");

    auto place = elsewhere->check_place();
    ASSERT_FALSE(place.ok());
    EXPECT_EQ(place.error(), "the shell does not run from an installed tree");
    auto installed = elsewhere->install(testing::make_package(new_entries), "0.2.2");
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().text, "the shell does not run from an installed tree");
    EXPECT_EQ(testing::describe_tree(app_dir()), old_tree);
}

// What check_place says to an unprivileged user who owns the installed tree:
// "ok" or its error. Root may write any folder, so as root the tree is handed
// to an unprivileged user and the check runs in a child that has become that
// user.
std::string check_place_as_owner(Installer& installer, const std::filesystem::path& tree)
{
    auto text_of = [](const Result<void>& place) { return place.ok() ? std::string("ok") : place.error(); };
    if (::geteuid() != 0)
        return text_of(installer.check_place());

    constexpr uid_t owner = 65534; // nobody
    if (::lchown(tree.c_str(), owner, owner) != 0)
        return "cannot hand the tree over";
    for (const auto& entry : std::filesystem::recursive_directory_iterator(tree)) {
        if (::lchown(entry.path().c_str(), owner, owner) != 0)
            return "cannot hand the tree over";
    }
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string text = "cannot become the owner";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(owner, owner, owner) == 0 && ::setresuid(owner, owner, owner) == 0)
            text = text_of(installer.check_place());
        (void)!::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

TEST_F(InstallerTest, FolderThisUserCannotWriteIsNoPlaceToInstall)
{
    auto tree = m_root.path();
    ASSERT_EQ(check_place_as_owner(*installer(), tree), "ok");
    ::chmod((prefix() / "lib").c_str(), 0555);
    auto place = check_place_as_owner(*installer(), tree);
    ::chmod((prefix() / "lib").c_str(), 0755);
    EXPECT_EQ(place, "the installation folder cannot be replaced by this user: Permission denied");
}

struct TooLarge {
    std::string name;
    PackageEntry last;
    InstallFailure kind;
    std::string error;
};

std::ostream& operator<<(std::ostream& out, const TooLarge& c) { return out << c.name; }

const TooLarge too_large[] = {
    // 20 bytes follow a header that declares a terabyte.
    {"DeclaresATerabyte", {"./lib/tovek-shell/replica/huge.bin", Kind::File, 0644, std::string(20, 'x'), 1ull << 40}, InstallFailure::Refused,
        "the package unpacks to too many bytes"},
    // Within the bound, but more than the disk has left besides its reserve.
    {"MoreThanTheDiskHas", {"./lib/tovek-shell/replica/big.bin", Kind::File, 0644, std::string(40 << 20, '\0')}, InstallFailure::NoRoom,
        "the installation's file system has no room for the new version"},
};

class SmallDiskTest : public InstallerTest, public ::testing::WithParamInterface<TooLarge> {};

// On a 64 MiB file system a package too large for it is refused from its
// headers, before any file is written, and the disk keeps its free space.
TEST_P(SmallDiskTest, PackageTooLargeIsRefusedBeforeAnythingIsWritten)
{
    testing::SmallFileSystem disk(prefix(), "64m");
    if (!disk.error().empty())
        GTEST_SKIP() << "cannot mount a small file system for this test (it needs root): " << disk.error();
    testing::write_installed_tree(prefix(), old_entries);
    auto entries = new_entries;
    entries.push_back(GetParam().last);
    auto package = testing::make_package(entries);
    auto free_before = disk.free_bytes();

    std::vector<InstallStep> steps;
    auto installed = installer([&](InstallStep step) -> Result<void> {
        steps.push_back(step);
        return {};
    })->install(package, "0.2.2");

    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error().kind, GetParam().kind);
    EXPECT_EQ(installed.error().text, GetParam().error);
    EXPECT_EQ(steps, std::vector<InstallStep>{});
    EXPECT_EQ(disk.free_bytes(), free_before);
    expect_old_tree_only();
}

INSTANTIATE_TEST_SUITE_P(Packages, SmallDiskTest, ::testing::ValuesIn(too_large), [](const auto& info) { return info.param.name; });

TEST_F(InstallerTest, PackageThatFitsASmallDiskIsInstalled)
{
    testing::SmallFileSystem disk(prefix(), "64m");
    if (!disk.error().empty())
        GTEST_SKIP() << "cannot mount a small file system for this test (it needs root): " << disk.error();
    testing::write_installed_tree(prefix(), old_entries);
    new_entries.push_back({"./lib/tovek-shell/replica/app.bin", Kind::File, 0644, std::string(8 << 20, '\0')});

    auto installed = installer()->install(testing::make_package(new_entries), "0.2.2");

    ASSERT_TRUE(installed.ok()) << installed.error().text;
    EXPECT_EQ(std::filesystem::file_size(app_dir() / "replica" / "app.bin"), 8u << 20);
}

} // namespace
} // namespace tovek::updater
