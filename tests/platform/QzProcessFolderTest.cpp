/*
 * Runs real child processes that claim folders under one shared parent, and checks what is left
 * after a kill, a normal exit or a sweep. Claimant steers each child over three pipes: a byte lets
 * it claim, its folder's path comes back, and closing the last pipe lets it exit. The path ends in
 * a slash, and the lock file lies beside the folder under the same name with ".lock" added. The
 * fixture gives each test a fresh shared parent.
 */
#include "QzProcessFolder.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

namespace {

bool Exists(const std::string& path)
{
    // lstat looks at a link itself, so a link counts as existing even if its target is gone.
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string WithoutSlash(std::string path)
{
    if (!path.empty() && path.back() == '/')
        path.pop_back();
    return path;
}

// Another process of the user that claims its folder in parent, unpacks a file into it and
// lives until the test ends or kills it. Each claim needs a process of its own: a process
// has one folder for its life.
class Claimant {
public:
    // prepare runs with the child's id before the child claims.
    explicit Claimant(const std::string& parent, const std::function<void(pid_t)>& prepare = {})
    {
        // The parent writes to go and holds hold open, and the child writes to ready. If a pipe
        // cannot be made, m_pid stays -1 and Folder() stays empty.
        int go[2], ready[2], hold[2];
        if (pipe(go) != 0 || pipe(ready) != 0 || pipe(hold) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            // Only its own ends: another claimant's pipe held open here would never see its end.
            for (int fd = 3; fd < 1024; ++fd) {
                if (fd != go[0] && fd != ready[1] && fd != hold[0])
                    close(fd);
            }
            char byte = 0;
            // The child waits here so that prepare can set up files under its id before it claims.
            // If the parent goes away instead, read returns 0 and the child leaves with 3.
            if (read(go[0], &byte, 1) != 1)
                _exit(3);
            std::string folder;
            if (!qz::ClaimProcessFolder(parent, folder) || mkdir((folder + "QZM").c_str(), 0700) != 0)
                _exit(2);
            WriteText(folder + "QZM/t00.bmp", "own pixels");
            if (write(ready[1], folder.data(), folder.size()) != static_cast<ssize_t>(folder.size()))
                _exit(3);
            // The parent reads the path until the pipe ends, so this end must close now, while the
            // child lives on.
            close(ready[1]);
            // Nothing is ever written to this pipe. The read returns when the parent closes its
            // end, which also happens if the test process dies.
            read(hold[0], &byte, 1);
            // As the viewer ends: through the exit handlers.
            std::exit(0);
        }
        // The parent must drop its copies of the child's ends. With ready[1] still open here, the
        // read loop below would never reach the end of the pipe.
        close(go[0]);
        close(ready[1]);
        close(hold[0]);
        m_hold = hold[1];
        if (prepare)
            prepare(m_pid);
        const char byte = 1;
        if (write(go[1], &byte, 1) == 1) {
            // A child that fails exits without writing, so the loop ends at once and m_folder
            // stays empty.
            char text[4096];
            ssize_t n = 0;
            while ((n = read(ready[0], text, sizeof text)) > 0)
                m_folder.append(text, static_cast<std::size_t>(n));
        }
        close(go[1]);
        close(ready[0]);
    }
    ~Claimant()
    {
        // Wait sets m_pid to -1, so a child that has already ended is not signalled again. The
        // guard matters because kill with -1 would signal every process the user may signal.
        if (m_pid > 0)
            Kill();
    }
    Claimant(const Claimant&) = delete;
    Claimant& operator=(const Claimant&) = delete;

    // Empty when the claim failed.
    const std::string& Folder() const { return m_folder; }
    std::string Lock() const { return WithoutSlash(m_folder) + ".lock"; }

    void Kill()
    {
        // SIGKILL cannot be handled, so no exit handler runs and the folder and its lock stay
        // behind.
        kill(m_pid, SIGKILL);
        Wait();
    }
    // Lets it end normally; its exit status.
    int End()
    {
        // The pipe must close before the wait, or parent and child would wait for each other.
        // Setting m_hold to -1 keeps Wait from closing the same number twice.
        close(m_hold);
        m_hold = -1;
        return Wait();
    }

private:
    int Wait()
    {
        int status = 0;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        if (m_hold >= 0)
            close(m_hold);
        m_hold = -1;
        // A child ended by a signal has no exit status and gives -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t m_pid = -1;
    int m_hold = -1;
    std::string m_folder;
};

class ProcessFolderTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mkdir(m_parent.c_str(), 0700), 0); }

    // m_dir must be declared before m_parent, whose initializer uses it.
    TempDir m_dir;
    const std::string m_parent = m_dir.File("qz-shared/");
};

TEST_F(ProcessFolderTest, AKilledProcesssFolderGoesAndALiveOnesStays)
{
    Claimant killed(m_parent), live(m_parent);
    ASSERT_FALSE(killed.Folder().empty());
    ASSERT_FALSE(live.Folder().empty());
    EXPECT_NE(killed.Folder(), live.Folder());
    killed.Kill();
    ASSERT_TRUE(Exists(killed.Folder() + "QZM/t00.bmp")) << "a killed process removes nothing";

    // The folder and its lock count as one removal.
    EXPECT_EQ(qz::RemoveEndedProcessFolders(m_parent), 1);
    EXPECT_FALSE(Exists(killed.Folder()));
    EXPECT_FALSE(Exists(killed.Lock()));
    EXPECT_TRUE(Exists(live.Folder() + "QZM/t00.bmp"));
    EXPECT_TRUE(Exists(live.Lock()));

    // Swept again while it lives, it still stays.
    EXPECT_EQ(qz::RemoveEndedProcessFolders(m_parent), 0);
    EXPECT_TRUE(Exists(live.Folder() + "QZM/t00.bmp"));
}

TEST_F(ProcessFolderTest, AtExitTheFolderGoesAndTheSharedOneOnlyWhenEmpty)
{
    Claimant first(m_parent), second(m_parent);
    ASSERT_FALSE(first.Folder().empty());
    ASSERT_FALSE(second.Folder().empty());
    // The exit handlers remove the first child's folder and lock. The shared parent still holds
    // the second child's folder, so it has to stay.
    EXPECT_EQ(first.End(), 0);
    EXPECT_FALSE(Exists(first.Folder()));
    EXPECT_FALSE(Exists(first.Lock()));
    EXPECT_TRUE(Exists(second.Folder() + "QZM/t00.bmp")) << "the other process's files";

    // A file that another program keeps there keeps the shared folder.
    WriteText(m_parent + "kept.txt", "kept");
    EXPECT_EQ(second.End(), 0);
    EXPECT_FALSE(Exists(second.Folder()));
    EXPECT_TRUE(Exists(m_parent + "kept.txt"));

    ASSERT_EQ(unlink((m_parent + "kept.txt").c_str()), 0);
    Claimant last(m_parent);
    ASSERT_FALSE(last.Folder().empty());
    EXPECT_EQ(last.End(), 0);
    EXPECT_FALSE(Exists(m_parent)) << "left empty, the shared folder goes too";
}

TEST_F(ProcessFolderTest, OnlyFoldersAndLocksOfEndedProcessesAreSwept)
{
    TempDir outside;
    WriteText(outside.File("keep.txt"), "elsewhere");
    // An older run's folder without a lock, with a link out of it.
    ASSERT_EQ(mkdir((m_parent + "4194305").c_str(), 0700), 0);
    // These ids lie above 4194304, the highest limit Linux allows for process ids, so no living
    // process can have them.
    ASSERT_EQ(mkdir((m_parent + "4194305/QZM").c_str(), 0700), 0);
    WriteText(m_parent + "4194305/QZM/t00.bmp", "left");
    // A sweep that followed this link would delete keep.txt outside the shared folder, which the
    // last check rules out.
    ASSERT_EQ(symlink(outside.Path().c_str(), (m_parent + "4194305/QZM/out").c_str()), 0);
    ASSERT_EQ(mkdir((m_parent + "4194306-2").c_str(), 0700), 0);
    WriteText(m_parent + "4194307.lock", "");
    // Not of a process: an older shared unpack folder, a cached image, other names, and a
    // link named like a process's folder.
    ASSERT_EQ(mkdir((m_parent + "QZM").c_str(), 0700), 0);
    WriteText(m_parent + "QZM/t00.bmp", "old");
    WriteText(m_parent + "_Cloth.bmp", "kept");
    ASSERT_EQ(mkdir((m_parent + "12a").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((m_parent + "-12").c_str(), 0700), 0);
    ASSERT_EQ(symlink(outside.Path().c_str(), (m_parent + "4194308").c_str()), 0);

    // The three are 4194305, 4194306-2 and 4194307, the last having only a lock file.
    EXPECT_EQ(qz::RemoveEndedProcessFolders(m_parent), 3);
    // The rows also name locks that were never created, such as 4194305.lock, since the sweep must
    // not leave any lock of its own making.
    const struct {
        const char* name;
        bool kept;
    } rows[] = {
        {"4194305", false}, {"4194305.lock", false}, {"4194306-2", false}, {"4194307.lock", false},
        {"QZM/t00.bmp", true}, {"_Cloth.bmp", true},  {"12a", true},       {"-12", true},
        {"4194308", true},     {"4194308.lock", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Exists(m_parent + row.name), row.kept);
    }
    EXPECT_TRUE(Exists(outside.File("keep.txt"))) << "a link is removed, never followed";
}

TEST_F(ProcessFolderTest, AClaimNeverSeesWhatAnEndedProcessOfTheSameIdLeft)
{
    // The callback runs in the test process while the child waits, and plants a folder and an
    // unheld lock under the child's own id. Finding t00.bmp but no t01.bmp shows that the claim
    // started from an empty folder.
    Claimant reused(m_parent, [&](pid_t pid) {
        const std::string id = m_parent + std::to_string(pid);
        mkdir(id.c_str(), 0700);
        mkdir((id + "/QZM").c_str(), 0700);
        WriteText(id + "/QZM/t01.bmp", "an ended process's pixels");
        WriteText(id + ".lock", "");
    });
    ASSERT_FALSE(reused.Folder().empty());
    EXPECT_TRUE(Exists(reused.Folder() + "QZM/t00.bmp"));
    EXPECT_FALSE(Exists(reused.Folder() + "QZM/t01.bmp"));
}

TEST_F(ProcessFolderTest, ALockHeldUnderTheProcessIdGivesAnotherFolder)
{
    int held = -1;
    std::string heldFolder;
    // The child was forked before this file is opened, so it has no copy of the descriptor. The
    // test process alone holds the lock, and keeps it until close(held) at the end.
    Claimant other(m_parent, [&](pid_t pid) {
        heldFolder = m_parent + std::to_string(pid);
        held = open((heldFolder + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        flock(held, LOCK_EX);
    });
    ASSERT_GE(held, 0);
    // A child with id 500 finds 500.lock held and takes 500-1/ instead.
    EXPECT_EQ(other.Folder(), heldFolder + "-1/");
    EXPECT_TRUE(Exists(other.Folder() + "QZM/t00.bmp"));
    close(held);
}

TEST_F(ProcessFolderTest, AClaimInAFolderThatWentAwaySaysSo)
{
    // The threadsafe style starts the test program anew for the child, and the claim runs there,
    // so the test process itself never claims a folder.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string gone = m_dir.File("gone/");
    EXPECT_EXIT(
        {
            std::string folder;
            const bool ok = !qz::ClaimProcessFolder(gone, folder) && errno == ENOENT;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

} // namespace
