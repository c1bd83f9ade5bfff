/*
 * Exercises the utility layer against the real system: text helpers, shell commands, files,
 * processes, environment, random values and waits. File tests work in a temporary folder, and
 * several use a hostile name to show that paths are never run as shell text. Process tests start
 * copies of /bin/sleep under names unique to this run, wait until the system reports them, then
 * search for or kill them. Environment variables, umask, unit-test mode and the interface callback
 * belong to the whole process, so the tests put them back.
 */
#include "misc_util.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "command_runner.h"
#include "log.h"
#include "process.h"
#include "test_util.h"

namespace {

using namespace zelvor;
using zelvor::test::Slurp;
using zelvor::test::TempDir;

// Names that a shell would take apart or act on, were they ever handed to one.
const char *const kHostileName = "it's a $(touch pwned) `touch pwned` ; touch pwned";

// The mask 07777 removes the file type and keeps the permission bits. If stat fails, the test is
// marked as failed and the result is 0, because st starts zeroed.
mode_t ModeOf(const std::string &path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Sets an environment variable for one test and restores it afterwards.
class ScopedEnv {
  public:
    // A null value removes the variable for the lifetime of the object. The old value is copied
    // first, since setenv may invalidate the pointer getenv returned.
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (const char *old = std::getenv(name)) old_ = old, had_ = true;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    // had_ separates a variable that was unset from one that was empty; old_ is empty in both
    // cases.
    ~ScopedEnv() {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive this object. The callers pass string
    // literals.
    const char *name_;
    std::string old_;
    bool had_ = false;
};

TEST(TextOperations, TrimContainsReplaceSplit) {
    EXPECT_EQ(StrTrim(" \t\r\n a b \n\t"), "a b");
    EXPECT_EQ(StrTrim(" \t\r\n"), "");
    EXPECT_EQ(StrTrim("\va\v"), "\va\v");  // only the four blanks are trimmed

    // An empty needle is contained in nothing, unlike with std::string::find. StrNotContains is
    // the exact opposite, so it answers true for it.
    EXPECT_TRUE(StrContains("10.1.0.5 ", "0.5"));
    EXPECT_FALSE(StrContains("abc", ""));
    EXPECT_FALSE(StrContains("", "a"));
    EXPECT_TRUE(StrNotContains("abc", ""));
    EXPECT_FALSE(StrNotContains("abc", "b"));

    // Inserted text is not searched again, otherwise replacing "a" by "aa" would never end: three
    // letters become six. An empty pattern changes nothing.
    EXPECT_EQ(StrReplace("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(StrReplace("aaa", "", "x"), "aaa");
    EXPECT_EQ(StrReplace("", "a", "x"), "");
    EXPECT_EQ(StrReplace("{\"id\"}", "\"", ""), "{id}");

    // Empty fields are dropped, so leading, doubled and trailing separators leave no trace in the
    // result.
    EXPECT_EQ(StrSplit(",,a,b,,c,", ','), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_TRUE(StrSplit(",,,", ',').empty());
    EXPECT_TRUE(StrSplit("", ',').empty());

    EXPECT_TRUE(VectorContains({"a", "bc"}, "bc"));
    EXPECT_FALSE(VectorContains({"a", "bc"}, "b"));
}

// Sends each text through a real shell and back. Had the shell acted on any part of it, the output
// of printf would differ from the input.
TEST(TextOperations, ShellQuoteIsTakenLiterally) {
    for (const std::string &text : {std::string(kHostileName), std::string("''"), std::string()}) {
        std::string out = DoShellPopen("printf %s " + ShellQuote(text));
        EXPECT_EQ(out, text);
    }
}

// DoCli returns at most the given number of lines and no final line break, while DoShellPopen
// returns the output unchanged. The doubled backslashes leave it to the shell's printf to make the
// line breaks.
TEST(ShellCommands, ReadsLimitTheOutput) {
    EXPECT_EQ(DoCli("printf 'one\\ntwo\\nthree\\n'", 2), "one\ntwo");
    EXPECT_EQ(DoCli("printf 'one\\ntwo\\nthree\\n'", 5), "one\ntwo\nthree");
    EXPECT_EQ(DoCli("printf 'one\\n'", 0), "");
    EXPECT_EQ(DoShellPopen("printf 'one\\ntwo\\n'"), "one\ntwo\n");
}

// SaveFile adds a line break at the end and ReadFile takes it off again, so the two agree with
// each other while Slurp shows the real bytes. A missing file reads as empty text.
TEST(Files, SaveReadAndExist) {
    TempDir dir;
    const std::string path = dir / "f.txt";
    EXPECT_FALSE(FileExists(path));
    EXPECT_EQ(ReadFile(path), "");
    SaveFile(path, "line one\nline two");
    EXPECT_TRUE(FileExists(path));
    EXPECT_EQ(Slurp(path), "line one\nline two\n");
    EXPECT_EQ(ReadFile(path), "line one\nline two");
    SaveFile(path, "short");  // truncates
    EXPECT_EQ(ReadFile(path), "short");
    SaveFile(dir / "missing/f.txt", "x");  // cannot be opened: nothing happens
    EXPECT_FALSE(FileExists(dir / "missing/f.txt"));
}

// An empty result means success, any other text is the error. The last argument asks for an
// exclusive write, which refuses to touch a file that exists.
TEST(Files, KeyFilesAreWrittenWholeWithTheirModeAndNeverOverAnExclusiveOne) {
    TempDir dir;
    const std::string path = dir / "zelvord.conf";
    auto mode = [](const std::string &p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(WriteFileAtomically(path, "first", 0600, false), "");
    EXPECT_EQ(Slurp(path), "first");
    EXPECT_EQ(mode(path), 0600u);
    // The new mode applies to the replacement too: 0600 becomes 0640 along with the content.
    EXPECT_EQ(WriteFileAtomically(path, "second", 0640, false), "");  // replaced whole
    EXPECT_EQ(Slurp(path), "second");
    EXPECT_EQ(mode(path), 0640u);
    EXPECT_NE(WriteFileAtomically(path, "third", 0600, true), "");  // exists: refused
    EXPECT_EQ(Slurp(path), "second");
    EXPECT_NE(WriteFileAtomically(dir / "missing/key.pem", "x", 0600, true), "");
    // Nothing but the file itself is left in the folder.
    size_t entries = 0;
    for ([[maybe_unused]] const auto &e : std::filesystem::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// Three levels are created in one call. The marker file is looked for both in the temporary folder
// and in the current one, where a shell started by the test would have put it.
TEST(Files, MkdirMakesPrivateFoldersFromHostileNames) {
    TempDir dir;
    const std::string nested = dir / "a/b/" + kHostileName;
    Mkdir(nested);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    EXPECT_EQ(ModeOf(nested), 0700u);
    EXPECT_FALSE(FileExists(dir / "pwned"));
    EXPECT_FALSE(FileExists("pwned"));

    // A folder that already exists is tightened as well, from 0755 to 0700.
    const std::string existing = dir / "existing";
    ASSERT_EQ(::mkdir(existing.c_str(), 0755), 0);
    Mkdir(existing);
    EXPECT_EQ(ModeOf(existing), 0700u);
}

// With the umask fixed at 022, a folder requested with 0777 comes out as 0755, whatever mask the
// test was started with. Unit-test mode is off again before the snap block, so each condition is
// tested alone.
TEST(Files, MkdirKeepsModesInUnitTestModeAndUnderSnap) {
    TempDir dir;
    mode_t mask = ::umask(022);
    {
        setUnitTest(true);
        Mkdir(dir / "unit");
        setUnitTest(false);
        EXPECT_EQ(ModeOf(dir / "unit"), 0755u);
    }
    {
        ScopedEnv snap("SNAP_COMMON", dir.path().c_str());
        Mkdir(dir / "snap");
        EXPECT_EQ(ModeOf(dir / "snap"), 0755u);
    }
    ::umask(mask);
}

// Mv also narrows permissions: a file ends as 0600 and a folder as 0700. The file starts as 0644
// to make that visible.
TEST(Files, MvAndRm) {
    TempDir dir;
    const std::string from = dir / "zelvord.log";
    const std::string to = dir / (std::string("zelvord-2024.06.01 ") + kHostileName + ".log");
    SaveFile(from, "log line");
    ::chmod(from.c_str(), 0644);
    Mv(from, to);
    EXPECT_FALSE(FileExists(from));
    EXPECT_EQ(ReadFile(to), "log line");
    EXPECT_EQ(ModeOf(to), 0600u);

    // Mkdir already gives 0700, so the folder is opened to 0755 first. Otherwise the check after
    // the move would pass even if Mv changed nothing.
    Mkdir(dir / "folder");
    ::chmod((dir / "folder").c_str(), 0755);
    Mv(dir / "folder", dir / "moved");
    EXPECT_EQ(ModeOf(dir / "moved"), 0700u);  // a folder stays enterable

    Rm(to, false);
    EXPECT_FALSE(FileExists(to));
    // Removing something that does not exist has to pass quietly.
    Rm(dir / "never-there", true);
    EXPECT_FALSE(FileExists(dir / "pwned"));
}

// The executable at `path` started as a program of its own, sleeping.
std::unique_ptr<TinyProcessLib::Process> StartSleeper(const std::string &path) {
    // An argument list starts the program without a shell in between, so the process id belongs to
    // the copy itself. A failed start is recorded, but the caller still receives the object.
    auto process = std::make_unique<TinyProcessLib::Process>(std::vector<std::string>{path, "30"});
    EXPECT_GT(process->get_id(), 0) << path;
    return process;
}

// Program names unique to this test process: killing by name must never reach the processes
// of tests that run beside this one.
std::string UniqueName(const char *base) {
    return base + std::to_string(::getpid());
}

// KillExe must accept a bare name and a full path, and match the executable rather than the
// command line. The bystander is a shell with both texts among its arguments; the trailing "true"
// keeps it from replacing itself with sleep.
TEST(Processes, KillExeKillsOnlyTheExactExecutable) {
    TempDir dir;
    const std::string name = UniqueName("zelvor-tunnel-");
    const std::string companion = dir / name;
    std::filesystem::copy_file("/bin/sleep", companion);
    ::chmod(companion.c_str(), 0755);

    for (const std::string &target : {name, companion}) {
        auto victim = StartSleeper(companion);
        // A bystander whose command line merely contains the name.
        TinyProcessLib::Process bystander(
            {"/bin/sh", "-c", "sleep 30; true", name + " " + companion});
        // Until the new process has loaded the copy, it does not yet count as running it. Killing
        // earlier could miss it.
        ASSERT_TRUE(WaitForCondition([&] { return !FindProcessesByExecutable(companion).empty(); },
                                     60000, 10));

        KillExe(target);
        // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137.
        EXPECT_EQ(victim->get_exit_status(), 128 + SIGKILL) << target;
        int status = 0;
        // False means there is no exit status yet, so the bystander is still alive.
        EXPECT_FALSE(bystander.try_get_exit_status(status)) << target;
        bystander.kill(true);
    }
}

// A child (the tunnel companion among them) has its standard streams and nothing else of the
// daemon: not a listening TCP socket, not a pipe or file opened without close-on-exec.
TEST(Processes, ChildrenInheritOnlyTheirStandardStreams) {
    // Plain socket, pipe and open leave close-on-exec unset. These descriptors would pass to the
    // child unless the process class closes them. Port 0, left by the zeroed address, lets the
    // system choose a free port.
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr *>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(tcp, 1), 0);
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const int file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(file, 0);
    std::string names;
    for (int fd : {tcp, pipe[0], pipe[1], file}) names += " " + std::to_string(fd);

    std::string inherited;
    std::mutex m;
    {
        // The child lists which of the parent's descriptors it holds.
        TinyProcessLib::Process child(
            {"/bin/sh", "-c",
             "for n in" + names + "; do [ -e /proc/$$/fd/$n ] && echo \"$n\"; done; true"},
            "",
            [&](const char *bytes, size_t n) {
                // The output arrives on a thread of the process library, hence the lock. The
                // enclosing block destroys the child before inherited is read without it.
                std::lock_guard<std::mutex> lock(m);
                inherited.append(bytes, n);
            },
            nullptr, true);
        child.close_stdin();
        // The closing "true" in the script makes the status 0 even when the last descriptor tested
        // is absent, so this checks only that the script ran.
        EXPECT_EQ(child.get_exit_status(), 0);
    }
    EXPECT_EQ(inherited, "") << "the child held:" << inherited << " of" << names;
    for (int fd : {tcp, pipe[0], pipe[1], file}) ::close(fd);
}

TEST(Processes, FindProcessesByExecutable) {
    TempDir dir;
    const std::string name = UniqueName("zelvor-proxy-");
    const std::string companion = dir / name;
    std::filesystem::copy_file("/bin/sleep", companion);
    ::chmod(companion.c_str(), 0755);
    auto running = StartSleeper(companion);
    const pid_t pid = running->get_id();
    ASSERT_TRUE(
        WaitForCondition([&] { return !FindProcessesByExecutable(companion).empty(); }, 60000, 10));
    // Path and bare name both find exactly this process. A name one letter short, the same name in
    // another folder and an empty name find nothing.
    EXPECT_EQ(FindProcessesByExecutable(companion), std::vector<pid_t>{pid});
    EXPECT_EQ(FindProcessesByExecutable(name), std::vector<pid_t>{pid});
    EXPECT_TRUE(FindProcessesByExecutable(name.substr(0, name.size() - 1)).empty());
    EXPECT_TRUE(FindProcessesByExecutable(dir / ("other/" + name)).empty());
    EXPECT_TRUE(FindProcessesByExecutable("").empty());
    KillPid(pid);
    // Waiting for the exit also reaps the child, so the last search cannot meet a process that is
    // still ending.
    running->get_exit_status();
    EXPECT_TRUE(FindProcessesByExecutable(companion).empty());
}

TEST(Environment, WorkingDirectory) {
    {
        ScopedEnv snap("SNAP_COMMON", "/var/snap/x/common");
        EXPECT_TRUE(IsSnapCommon());
        EXPECT_EQ(GetWorkingDirectory(), "/var/snap/x/common/");
        EXPECT_EQ(GetWebServerFile("index.html"),
                  "/var/snap/x/common/zelvor-proto/webserver/index.html");
    }
    const std::string cwd = std::filesystem::current_path().string() + "/";
    // A blank value counts as unset, like a missing one. The cast gives all three list elements
    // the same type, which the loop needs to deduce it.
    for (const char *value : {static_cast<const char *>(nullptr), "", "  \n"}) {
        ScopedEnv snap("SNAP_COMMON", value);
        EXPECT_FALSE(IsSnapCommon());
        EXPECT_EQ(GetWorkingDirectory(), cwd);
    }
    EXPECT_TRUE(isCliUsingHttps());
}

TEST(Environment, IsRootAsRoot) {
    if (!IsRunningAsRoot()) GTEST_SKIP() << "runs as root only";
    EXPECT_TRUE(IsRoot());
    // Root needs no helper, so the command comes back unchanged.
    EXPECT_EQ(PrivilegedArgv({"systemctl", "stop", "x"}),
              (std::vector<std::string>{"systemctl", "stop", "x"}));
}

TEST(Environment, IsSdWanConnectedComparesWholeAddresses) {
    struct Case {
        const char *address;
        bool connected;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {" 127.0.0.1\n", true},    {"127.0.0.10", false}, {"127.0.0.", false},
        {"", false},         {"not an address", false}, {"192.0.2.254", false}};
    for (const auto &c : cases) EXPECT_EQ(IsSdWanConnected(c.address), c.connected) << c.address;
}

TEST(RandomValues, RandomStrAndIndex) {
    // Zero and negative lengths both give an empty string.
    for (int n : {0, -3, 1, 10, 1000}) {
        std::string s = RandomStr(n);
        EXPECT_EQ(s.size(), static_cast<size_t>(std::max(n, 0)));
        // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
        for (char c : s) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
    }
    EXPECT_NE(RandomStr(32), RandomStr(32));
    for (int i = 0; i < 100; ++i) {
        int32_t index = GetRandomIndex(3);
        EXPECT_GE(index, 0);
        EXPECT_LT(index, 3);
    }
}

TEST(Waits, WaitForCondition) {
    int calls = 0;
    // The condition is checked before any waiting, so a timeout of 0 still gets one look and the
    // interval of 1000 ms is never slept.
    EXPECT_TRUE(WaitForCondition([&] { return ++calls > 0; }, 0, 1000));
    EXPECT_EQ(calls, 1);

    calls = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitForCondition([&] { return ++calls < 0; }, 250, 100));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_GE(calls, 2);  // the first look and at least one after an interval

    calls = 0;
    EXPECT_TRUE(WaitForCondition([&] { return ++calls == 3; }, 5000, 1));
    EXPECT_EQ(calls, 3);
}

// Kept outside the test so that the status callback can count its calls without capturing
// anything.
std::atomic<int> probe_calls{0};

TEST(Waits, InterfaceWaitsAskTheEngine) {
    // No engine instance runs: an interface counts as down.
    EXPECT_TRUE(WaitForInterfaceDown(3, 0, 10));
    EXPECT_FALSE(WaitForInterfaceUp(3, 0, 10));

    // Reports the interface as down twice and as up from the third call on. Numbers above 31
    // return an error, which the waits treat as down.
    SetInterfaceStatusFn([](uint64_t vynid, int *up) {
        *up = 0;
        if (vynid > 31) return -1;
        *up = ++probe_calls >= 3 ? 1 : 0;
        return 0;
    });
    EXPECT_TRUE(WaitForInterfaceUp(5, 5000, 1));
    // Calls one and two see it down, the third sees it up and ends the wait. The next check is the
    // fourth call and still finds it up.
    EXPECT_EQ(probe_calls, 3);
    EXPECT_FALSE(WaitForInterfaceDown(5, 0, 1));
    EXPECT_TRUE(WaitForInterfaceDown(32, 0, 1));  // not a running instance
    // The callback is shared by the whole process, so it is removed for the tests that follow.
    SetInterfaceStatusFn(nullptr);
}

TEST(Waits, IpWaits) {
    EXPECT_TRUE(WaitForIpConnected("127.0.0.1", 0, 10));
    EXPECT_TRUE(WaitForIpDisconnected("192.0.2.254", 0, 10));
    EXPECT_FALSE(WaitForIpConnected("192.0.2.254", 30, 10));
}

}  // namespace
