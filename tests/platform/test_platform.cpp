// The POSIX platform layer: sharing modes, positioned I/O, byte-range locks
// within and across processes, time, ids, pauses, counters, entropy, wipe.
// The file tests that need no second process or thread and no system view
// of a file run on the fuzz build's files in memory too (platform_memory_files).
#include "platform/platform.h"
#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace qp = quor::platform;
using qp::Access;
using qp::FileId;
using qp::OpenError;
using qp::Share;

namespace {

class PlatformFiles : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        for (FileId f : open_) qp::FileClose(f);
    }
    std::string Path(const char* name) const { return dir_ + "/" + name; }

    // A file holding `content`, created through the layer itself.
    std::string MakeFile(const char* name, const std::string& content) {
        std::string p = Path(name);
        FileId f = 0;
        EXPECT_EQ(qp::FileCreate(p.c_str(), Share::Exclusive, &f), OpenError::None);
        EXPECT_EQ(qp::FileWrite(f, content.data(), static_cast<uint32_t>(content.size())),
                  static_cast<int32_t>(content.size()));
        qp::FileClose(f);
        return p;
    }
    FileId Open(const std::string& p, Access a = Access::ReadWrite, Share s = Share::Shared) {
        FileId f = 0;
        EXPECT_EQ(qp::FileOpen(p.c_str(), a, s, &f), OpenError::None);
        EXPECT_GT(f, 0);
        open_.push_back(f);
        return f;
    }
    void Close(FileId f) {
        qp::FileClose(f);
        for (auto& o : open_)
            if (o == f) o = 0;
    }
    std::string ReadAll(const std::string& p) {
        FileId f = Open(p, Access::Read, Share::Shared);
        char buf[256];
        int32_t n = qp::FileReadAt(f, 0, buf, sizeof buf);
        Close(f);
        return n < 0 ? std::string("<error>") : std::string(buf, static_cast<size_t>(n));
    }

    quor::test::ScratchDir scratch_;
    std::string dir_ = scratch_.path();
    std::vector<FileId> open_;
};

// ---------------------------------------------------------------------------
// Sharing modes
// ---------------------------------------------------------------------------

struct ShareCase {
    Access firstAccess;
    Share first;
    Access secondAccess;
    Share second;
    OpenError expected;
};

TEST_F(PlatformFiles, SecondOpenFollowsTheSharingModes) {
    const ShareCase cases[] = {
        {Access::ReadWrite, Share::Shared, Access::ReadWrite, Share::Shared, OpenError::None},
        {Access::Read, Share::Shared, Access::Read, Share::Shared, OpenError::None},
        {Access::ReadWrite, Share::Shared, Access::ReadWrite, Share::Exclusive, OpenError::InUse},
        {Access::ReadWrite, Share::Shared, Access::Read, Share::Exclusive, OpenError::InUse},
        {Access::ReadWrite, Share::Exclusive, Access::Read, Share::Shared, OpenError::InUse},
        {Access::Read, Share::Exclusive, Access::Read, Share::Shared, OpenError::InUse},
        {Access::Read, Share::Exclusive, Access::ReadWrite, Share::Exclusive, OpenError::InUse},
    };
    std::string p = MakeFile("shared.bin", "data");
    for (const ShareCase& c : cases) {
        SCOPED_TRACE(testing::Message() << static_cast<int>(c.firstAccess) << static_cast<int>(c.first)
                                        << " then " << static_cast<int>(c.secondAccess)
                                        << static_cast<int>(c.second));
        FileId a = 0, b = 0;
        ASSERT_EQ(qp::FileOpen(p.c_str(), c.firstAccess, c.first, &a), OpenError::None);
        EXPECT_EQ(qp::FileOpen(p.c_str(), c.secondAccess, c.second, &b), c.expected);
        if (c.expected == OpenError::None) {
            EXPECT_GT(b, 0);
        } else {
            EXPECT_EQ(b, 0);
        }
        qp::FileClose(b);
        qp::FileClose(a);
        // Once both are closed, an exclusive open succeeds again.
        FileId e = 0;
        ASSERT_EQ(qp::FileOpen(p.c_str(), Access::ReadWrite, Share::Exclusive, &e), OpenError::None);
        qp::FileClose(e);
    }
}

TEST_F(PlatformFiles, CreateOnAFileInUseFailsAndLeavesItAlone) {
    std::string p = MakeFile("held.bin", "precious");
    FileId held = Open(p, Access::ReadWrite, Share::Exclusive);
    FileId f = 0;
    EXPECT_EQ(qp::FileCreate(p.c_str(), Share::Exclusive, &f), OpenError::InUse);
    EXPECT_EQ(f, 0);
    Close(held);
    EXPECT_EQ(ReadAll(p), "precious");
    // Not in use: create truncates.
    ASSERT_EQ(qp::FileCreate(p.c_str(), Share::Exclusive, &f), OpenError::None);
    qp::FileClose(f);
    EXPECT_EQ(ReadAll(p), "");
}

// New files are owner read and write only, whatever the umask; an existing
// file that create-or-truncate empties keeps its mode.
TEST_F(PlatformFiles, NewFilesAreOwnerOnly) {
    using Create = OpenError (*)(const char*, Share, FileId*);
    const std::pair<const char*, Create> creates[] = {{"create new", qp::FileCreateNew},
                                                      {"create or truncate", qp::FileCreate}};
    const mode_t saved = umask(0);
    int n = 0;
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
        umask(mask);
        for (const auto& [name, create] : creates) {
            std::string p = Path(("new" + std::to_string(n++)).c_str());
            FileId f = 0;
            ASSERT_EQ(create(p.c_str(), Share::Exclusive, &f), OpenError::None) << name;
            qp::FileClose(f);
            struct stat st {};
            ASSERT_EQ(stat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << name << ", umask " << std::oct << mask;
        }
    }
    umask(saved);
    std::string kept = MakeFile("kept.bin", "old");
    ASSERT_EQ(chmod(kept.c_str(), 0640), 0);
    FileId f = 0;
    ASSERT_EQ(qp::FileCreate(kept.c_str(), Share::Exclusive, &f), OpenError::None);
    qp::FileClose(f);
    struct stat st {};
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(ReadAll(kept), "");
}

TEST_F(PlatformFiles, OpenFailuresTellMissingFromOther) {
    FileId f = 123;
    EXPECT_EQ(qp::FileOpen(Path("absent").c_str(), Access::Read, Share::Shared, &f), OpenError::Missing);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(qp::FileOpen(Path("no/such/dir").c_str(), Access::Read, Share::Shared, &f),
              OpenError::Missing);
    EXPECT_EQ(qp::FileCreate(Path("no/such/dir").c_str(), Share::Exclusive, &f), OpenError::Missing);
    // A directory is not a file.
    EXPECT_EQ(qp::FileOpen(dir_.c_str(), Access::Read, Share::Shared, &f), OpenError::Other);
    // Naming a FIFO must not hang the open.
    std::string fifo = Path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(qp::FileOpen(fifo.c_str(), Access::Read, Share::Shared, &f), OpenError::Other);
    EXPECT_EQ(qp::FileOpen(nullptr, Access::Read, Share::Shared, &f), OpenError::Other);
}

TEST_F(PlatformFiles, CreateNewRefusesAnExistingFile) {
    std::string p = MakeFile("exists.bin", "keep");
    FileId f = 0;
    EXPECT_EQ(qp::FileCreateNew(p.c_str(), Share::Exclusive, &f), OpenError::Exists);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(ReadAll(p), "keep");
    // A link is never followed, whether it leads to a file or nowhere.
    for (const char* target : {"exists.bin", "nowhere.bin"}) {
        const std::string link = Path((std::string("link-to-") + target).c_str());
        ASSERT_EQ(symlink(Path(target).c_str(), link.c_str()), 0);
        EXPECT_EQ(qp::FileCreateNew(link.c_str(), Share::Exclusive, &f), OpenError::Exists) << target;
    }
    EXPECT_EQ(ReadAll(p), "keep");
    EXPECT_EQ(access(Path("nowhere.bin").c_str(), F_OK), -1);
    std::string fresh = Path("fresh.bin");
    ASSERT_EQ(qp::FileCreateNew(fresh.c_str(), Share::Exclusive, &f), OpenError::None);
    FileId other = 0;
    EXPECT_EQ(qp::FileOpen(fresh.c_str(), Access::Read, Share::Shared, &other), OpenError::InUse);
    qp::FileClose(f);
}

// A lock file is made owner-only or opened as it is, by any number of
// openers, but never through a link nor when it is no regular file.
TEST_F(PlatformFiles, LockFilesOpenSharedAndNeverThroughALink) {
    const mode_t saved = umask(0);
    const std::string p = Path("key.LCK");
    FileId a = 0, b = 0;
    ASSERT_EQ(qp::FileOpenLock(p.c_str(), &a), OpenError::None);
    ASSERT_EQ(qp::FileOpenLock(p.c_str(), &b), OpenError::None);
    umask(saved);
    struct stat st {};
    ASSERT_EQ(stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(qp::FileLockRange(a, 0, 1));
    EXPECT_FALSE(qp::FileLockRange(b, 0, 1));
    qp::FileClose(a);
    EXPECT_TRUE(qp::FileLockRange(b, 0, 1));
    qp::FileClose(b);

    const std::string kept = MakeFile("victim", "keep");
    ASSERT_EQ(symlink(kept.c_str(), Path("link.LCK").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo.LCK").c_str(), 0600), 0);
    for (const char* name : {"link.LCK", "fifo.LCK"}) {
        EXPECT_EQ(qp::FileOpenLock(Path(name).c_str(), &a), OpenError::Other) << name;
        EXPECT_EQ(a, 0) << name;
    }
    EXPECT_EQ(qp::FileOpenLock(Path("no/such/x.LCK").c_str(), &a), OpenError::Missing);
    EXPECT_EQ(ReadAll(kept), "keep");
}

TEST_F(PlatformFiles, FolderEntriesListsEveryName) {
    std::vector<std::string> made;
    for (int i = 0; i < 300; ++i) made.push_back(MakeFile(("entry-with-a-long-name-" + std::to_string(i)).c_str(), ""));
    ASSERT_EQ(mkdir(Path("sub").c_str(), 0700), 0);
    std::vector<std::string> seen;
    auto collect = [](const char* entry, void* argument) {
        static_cast<std::vector<std::string>*>(argument)->push_back(entry);
        return true;
    };
    ASSERT_TRUE(qp::FolderEntries(dir_.c_str(), collect, &seen));
    std::sort(seen.begin(), seen.end());
    std::vector<std::string> want{"sub"};
    for (const std::string& m : made) want.push_back(m.substr(dir_.size() + 1));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen, want);

    int visits = 0;
    EXPECT_TRUE(qp::FolderEntries(dir_.c_str(), [](const char*, void* n) { return ++*static_cast<int*>(n) < 5; },
                                  &visits));
    EXPECT_EQ(visits, 5) << "the visitor stops the walk";
    EXPECT_FALSE(qp::FolderEntries(Path("missing").c_str(), collect, &seen));
    EXPECT_FALSE(qp::FolderEntries(made[0].c_str(), collect, &seen));
}

TEST_F(PlatformFiles, HandlesAreAboveZeroAndNotInherited) {
    std::string p = MakeFile("fd.bin", "x");
    // With descriptor 0 free, the next open would get it.
    int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    FileId f = 0;
    OpenError e = qp::FileOpen(p.c_str(), Access::Read, Share::Shared, &f);
    int zeroNow = fcntl(0, F_GETFD);
    dup2(saved, 0);
    close(saved);
    ASSERT_EQ(e, OpenError::None);
    EXPECT_GT(f, 0);
    EXPECT_EQ(zeroNow, -1) << "descriptor 0 left in use";
    EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC);
    char c = 0;
    EXPECT_EQ(qp::FileRead(f, &c, 1), 1);
    EXPECT_EQ(c, 'x');
    qp::FileClose(f);
}

// ---------------------------------------------------------------------------
// I/O
// ---------------------------------------------------------------------------

TEST_F(PlatformFiles, SequentialAndPositionedIo) {
    std::string p = Path("io.bin");
    FileId f = 0;
    ASSERT_EQ(qp::FileCreate(p.c_str(), Share::Shared, &f), OpenError::None);
    open_.push_back(f);
    EXPECT_EQ(qp::FileWrite(f, "abcdef", 6), 6);
    ASSERT_TRUE(qp::FileSeek(f, 2));
    char buf[16] = {};
    EXPECT_EQ(qp::FileRead(f, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "cde");
    EXPECT_EQ(qp::FileRead(f, buf, 10), 1);  // short at the end of the file
    EXPECT_EQ(qp::FileRead(f, buf, 10), 0);

    // A write past the end extends the file with zeros.
    EXPECT_EQ(qp::FileWriteAt(f, 10, "XY", 2), 2);
    uint32_t len = 0;
    ASSERT_TRUE(qp::FileLength(f, &len));
    EXPECT_EQ(len, 12u);
    std::memset(buf, 0x55, sizeof buf);
    EXPECT_EQ(qp::FileReadAt(f, 4, buf, 16), 8);
    EXPECT_EQ(std::string(buf, 8), std::string("ef\0\0\0\0XY", 8));
    EXPECT_EQ(qp::FileReadAt(f, 100, buf, 4), 0);

    ASSERT_TRUE(qp::FileTruncate(f, 3));
    ASSERT_TRUE(qp::FileLength(f, &len));
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(qp::FileReadAt(f, 0, buf, 16), 3);
    ASSERT_TRUE(qp::FileTruncate(f, 4096));
    ASSERT_TRUE(qp::FileLength(f, &len));
    EXPECT_EQ(len, 4096u);

    // A handle opened for reading cannot write.
    FileId r = Open(p, Access::Read, Share::Shared);
    EXPECT_EQ(qp::FileWriteAt(r, 0, "z", 1), -1);
    EXPECT_EQ(qp::FileWrite(r, "z", 1), -1);

    // Calls on a handle that is not open fail without touching anything.
    EXPECT_EQ(qp::FileRead(0, buf, 1), -1);
    EXPECT_EQ(qp::FileReadAt(-1, 0, buf, 1), -1);
    EXPECT_FALSE(qp::FileLength(0, &len));
    qp::FileClose(0);
}

// ---------------------------------------------------------------------------
// Views
// ---------------------------------------------------------------------------

// A file of `pages` pages of 4096 bytes, each written whole.
std::string Pages(uint32_t pages) { return std::string(pages * 4096, 'p'); }

TEST_F(PlatformFiles, WritableViewStoresAsPositionedWritesDo) {
    std::string p = MakeFile("view.bin", Pages(2));
    FileId f = Open(p);
    FileId r = Open(p, Access::Read);
    qp::FileView w{}, ro{}, asked{};
    ASSERT_TRUE(qp::FileMapView(f, 8192, 8192, Access::ReadWrite, &w));
    ASSERT_TRUE(qp::FileMapView(r, 8192, 8192, Access::Read, &ro));
    // Asked for on a handle that cannot write, a view is read-only.
    ASSERT_TRUE(qp::FileMapView(r, 8192, 8192, Access::ReadWrite, &asked));
    ASSERT_TRUE(w.writable);
    EXPECT_FALSE(ro.writable);
    EXPECT_FALSE(asked.writable);

    // A store shows in positioned reads and every other view at once.
    EXPECT_EQ(qp::FileViewWrite(w, 4094, "abcd", 4), 4);
    char buf[4] = {};
    EXPECT_EQ(qp::FileReadAt(r, 4094, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    EXPECT_EQ(std::memcmp(ro.base + 4094, "abcd", 4), 0);
    // Aligned words, the header's way, land as given.
    const uint8_t words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(qp::FileViewWriteWords(w, 36, words, 8), 8);
    EXPECT_EQ(std::memcmp(ro.base + 36, words, 8), 0);

    // Outside the view, or through a read-only one: 0, nothing stored, so
    // the caller writes the file.
    EXPECT_EQ(qp::FileViewWrite(w, 8190, "xyz", 3), 0);
    EXPECT_EQ(qp::FileViewWrite(ro, 0, "xyz", 3), 0);
    EXPECT_EQ(qp::FileReadAt(r, 0, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "ppp");

    // An injected write fault fails the store as it fails FileWriteAt,
    // counted once; a store that is not made is not counted.
    qp::TestFaultArm(qp::kFaultWrite, 1, false);
    EXPECT_EQ(qp::FileViewWrite(w, 8190, "xyz", 3), 0);
    EXPECT_EQ(qp::FileViewWrite(w, 100, "xyz", 3), -1);
    EXPECT_EQ(qp::TestFaultCount(), 1u);
    qp::TestFaultDisarm();
    EXPECT_EQ(ro.base[100], 'p');
    for (qp::FileView* v : {&w, &ro, &asked}) qp::FileUnmapView(v);
}

// Where a store could need new space (a page with no blocks behind it) a
// full disk would stop the process: such a file gets a read-only view.
TEST_F(PlatformFiles, ViewOfASparseFileIsReadOnly) {
    std::string p = MakeFile("sparse.bin", Pages(1));
    FileId f = Open(p);
    ASSERT_TRUE(qp::FileTruncate(f, 64 * 4096));   // a hole after the first page
    qp::FileView v{};
    ASSERT_TRUE(qp::FileMapView(f, 64 * 4096, 64 * 4096, Access::ReadWrite, &v));
    EXPECT_FALSE(v.writable);
    EXPECT_EQ(qp::FileViewWrite(v, 0, "abcd", 4), 0);
    qp::FileUnmapView(&v);
    ASSERT_TRUE(qp::FileMapView(f, 4096, 4096, Access::ReadWrite, &v));   // the part with blocks
    EXPECT_TRUE(v.writable);
    qp::FileUnmapView(&v);
}

// A view grows over pages written since, within its room, and never over
// bytes the file does not have.
TEST_F(PlatformFiles, ViewGrowsInItsRoomOverWrittenPages) {
    std::string p = MakeFile("grow.bin", Pages(1));
    FileId f = Open(p);
    qp::FileView v{};
    ASSERT_TRUE(qp::FileMapView(f, 4096, 4 * 4096, Access::ReadWrite, &v));
    ASSERT_EQ(v.room, 4u * 4096);
    EXPECT_FALSE(qp::FileGrowView(f, 2 * 4096, &v));   // not in the file yet
    EXPECT_EQ(v.length, 4096u);
    const std::string page(4096, 'n');
    ASSERT_EQ(qp::FileWriteAt(f, 4096, page.data(), 4096), 4096);
    ASSERT_TRUE(qp::FileGrowView(f, 2 * 4096, &v));
    EXPECT_EQ(v.length, 2u * 4096);
    EXPECT_EQ(v.base[4096], 'n');
    EXPECT_EQ(qp::FileViewWrite(v, 4096, "abcd", 4), 4);
    char buf[4] = {};
    EXPECT_EQ(qp::FileReadAt(f, 4096, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "abcd");
    ASSERT_EQ(qp::FileWriteAt(f, 2 * 4096, page.data(), 4096), 4096);
    ASSERT_EQ(qp::FileWriteAt(f, 4 * 4096, page.data(), 4096), 4096);
    EXPECT_FALSE(qp::FileGrowView(f, 5 * 4096, &v));   // beyond the room
    qp::FileUnmapView(&v);
    // A hole in the growth (a page made by extending the file, never
    // written) leaves a writable view as it was.
    ASSERT_TRUE(qp::FileTruncate(f, 3 * 4096));
    ASSERT_TRUE(qp::FileMapView(f, 3 * 4096, 8 * 4096, Access::ReadWrite, &v));
    ASSERT_TRUE(v.writable);
    ASSERT_TRUE(qp::FileTruncate(f, 6 * 4096));
    EXPECT_FALSE(qp::FileGrowView(f, 6 * 4096, &v));
    EXPECT_EQ(v.length, 3u * 4096);
    qp::FileUnmapView(&v);
}

TEST_F(PlatformFiles, DeleteRemovesOnlyAFileNobodyHasOpen) {
    std::string p = MakeFile("gone.bin", "x");
    FileId open = Open(p, Access::Read, Share::Shared);
    EXPECT_FALSE(qp::FileDelete(p.c_str()));
    EXPECT_EQ(ReadAll(p), "x");
    Close(open);
    EXPECT_TRUE(qp::FileDelete(p.c_str()));
    EXPECT_FALSE(qp::FileDelete(p.c_str()));
    FileId f = 0;
    EXPECT_EQ(qp::FileOpen(p.c_str(), Access::Read, Share::Shared, &f), OpenError::Missing);
}

// A replace takes the name in one step: a reader that has the old file
// open keeps reading the old bytes, the next open sees the new ones, and a
// missing source changes nothing.
TEST_F(PlatformFiles, ReplaceTakesTheNameWhileAReaderKeepsTheOldFile) {
    const std::string target = MakeFile("small.key", "old image");
    const std::string next = MakeFile("small.key.~new", "new image");
    FileId reader = 0;
    ASSERT_EQ(qp::FileOpenReplaceable(target.c_str(), Share::Exclusive, &reader), OpenError::None);
    open_.push_back(reader);
    FileId f = Open(next);
    EXPECT_TRUE(qp::FileFlush(f));
    Close(f);
    ASSERT_TRUE(qp::FileReplace(next.c_str(), target.c_str()));
    char buf[16] = {};
    EXPECT_EQ(qp::FileReadAt(reader, 0, buf, sizeof buf), 9);
    EXPECT_EQ(std::string(buf, 9), "old image");
    Close(reader);
    EXPECT_EQ(ReadAll(target), "new image");
    EXPECT_EQ(qp::FileOpen(next.c_str(), Access::Read, Share::Shared, &f), OpenError::Missing);

    EXPECT_FALSE(qp::FileReplace(Path("missing").c_str(), target.c_str()));
    EXPECT_EQ(ReadAll(target), "new image");
    EXPECT_FALSE(qp::FileFlush(0));
}

// A placed file takes a free name only: an existing file of that name (or a
// link planted there) stays as it is, and so does the file to be placed.
TEST_F(PlatformFiles, PlaceNewTakesOnlyAFreeName) {
    const std::string target = Path("new.tbl");
    const std::string first = MakeFile("new.tbl.~1", "first");
    ASSERT_TRUE(qp::FilePlaceNew(first.c_str(), target.c_str()));
    EXPECT_EQ(ReadAll(target), "first");
    FileId f = 0;
    EXPECT_EQ(qp::FileOpen(first.c_str(), Access::Read, Share::Shared, &f), OpenError::Missing);

    const std::string second = MakeFile("new.tbl.~2", "second");
    EXPECT_FALSE(qp::FilePlaceNew(second.c_str(), target.c_str()));
    EXPECT_EQ(ReadAll(target), "first");
    EXPECT_EQ(ReadAll(second), "second");

    const std::string link = Path("planted.tbl");
    ASSERT_EQ(symlink(Path("elsewhere").c_str(), link.c_str()), 0);
    EXPECT_FALSE(qp::FilePlaceNew(second.c_str(), link.c_str()));
    EXPECT_EQ(ReadAll(second), "second");
    EXPECT_FALSE(std::filesystem::exists(Path("elsewhere")));
}

// Temporaries carry the writer's process id and a tail from the random
// source: no count anyone could plant ahead. Without the source the tail
// is a count, and a name found taken is passed over, left as it was.
TEST_F(PlatformFiles, TemporariesTakeTheirTailFromTheRandomSource) {
    const std::string target = Path("small.key");
    char pid[9];
    std::snprintf(pid, sizeof pid, "%08X", qp::ProcessId());
    const std::string head = target + ".~" + pid;
    char name[300];
    std::vector<uint32_t> tails;
    for (int i = 0; i < 8; ++i) {
        FileId f = 0;
        ASSERT_EQ(qp::FileCreateTemporary(target.c_str(), Share::Exclusive, name, sizeof name, &f), OpenError::None);
        open_.push_back(f);
        const std::string made = name;
        ASSERT_EQ(made.size(), head.size() + 8);
        EXPECT_EQ(made.substr(0, head.size()), head);
        tails.push_back(static_cast<uint32_t>(std::stoul(made.substr(head.size()), nullptr, 16)));
    }
    std::sort(tails.begin(), tails.end());
    EXPECT_GT(tails.back() - tails.front(), 0x10000u) << "the tails are a count";

    qp::TestBreakOsRandom(qp::OsRandomFault::Both);
    char next[20];
    std::snprintf(next, sizeof next, "%08X", qp::TestTemporaryFallbackCount() + 1);
    const std::string planted = MakeFile(("small.key.~" + std::string(pid) + next).c_str(), "planted");
    FileId f = 0;
    EXPECT_EQ(qp::FileCreateTemporary(target.c_str(), Share::Exclusive, name, sizeof name, &f), OpenError::None);
    qp::TestBreakOsRandom(qp::OsRandomFault::None);
    open_.push_back(f);
    EXPECT_NE(std::string(name), planted);
    EXPECT_EQ(ReadAll(planted), "planted");

    EXPECT_EQ(qp::FileCreateTemporary(target.c_str(), Share::Exclusive, name, target.size() + 18, &f), OpenError::Other);
    EXPECT_STREQ(name, "");
}

// Which folder entries are temporaries, of which base and writer.
TEST(PlatformTemporaries, WriterIsReadFromTheName) {
    struct Case {
        const char* entry;
        const char* base;
        bool temporary;
        uint32_t pid;
    } cases[] = {
        {"USER.KEY.~00003039A1B2C3D4", "USER.KEY", true, 0x3039},
        {"USER.KEY.~00003039A1B2C3D4", nullptr, true, 0x3039},
        {"USER.KEY.~0000303900FF", "USER.KEY", true, 0x3039},        // an older build's 4-digit count
        {"USER.KEY.~0000303900FF", nullptr, true, 0x3039},
        {"OTHER.KEY.~00003039A1B2C3D4", "USER.KEY", false, 0},
        {"USER.KEY.~00003039A1B2C3D", "USER.KEY", false, 0},         // a digit short
        {"USER.KEY.~00003039A1B2C3D40", "USER.KEY", false, 0},       // one too many
        {"USER.KEY.~00003039A1B2C3DG", "USER.KEY", false, 0},        // not a digit
        {"USER.KEY.~00003039a1b2c3d4", "USER.KEY", false, 0},        // never written in lower case
        {"USER.KEY.-00003039A1B2C3D4", "USER.KEY", false, 0},
        {".~00003039A1B2C3D4", nullptr, false, 0},                   // no base
        {"USER.KEY", nullptr, false, 0},
    };
    for (const Case& c : cases) {
        uint32_t pid = 0;
        EXPECT_EQ(qp::TemporaryWriter(c.entry, c.base, &pid), c.temporary) << c.entry;
        EXPECT_EQ(pid, c.pid) << c.entry;
    }
}

// ---------------------------------------------------------------------------
// Byte-range locks
// ---------------------------------------------------------------------------

TEST_F(PlatformFiles, RangeLocksExcludeOtherHandlesOfTheProcess) {
    std::string p = MakeFile("locks.tbl", std::string(64, 'h'));
    FileId a = Open(p), b = Open(p);
    ASSERT_TRUE(qp::FileLockRange(a, 36, 4));
    EXPECT_FALSE(qp::FileLockRange(b, 36, 4));
    EXPECT_FALSE(qp::FileLockRange(b, 38, 10));  // overlapping
    EXPECT_TRUE(qp::FileLockRange(b, 32, 4));     // adjacent, disjoint
    // The holding handle cannot take the range a second time either, so two
    // threads on one handle are serialised by it.
    EXPECT_FALSE(qp::FileLockRange(a, 36, 4));
    EXPECT_FALSE(qp::FileLockRange(a, 32, 8));

    // Unlock only releases a range held exactly so by the handle.
    EXPECT_FALSE(qp::FileUnlockRange(b, 36, 4));
    EXPECT_FALSE(qp::FileUnlockRange(a, 36, 2));
    ASSERT_TRUE(qp::FileUnlockRange(a, 36, 4));
    EXPECT_TRUE(qp::FileLockRange(b, 36, 4));
    EXPECT_FALSE(qp::FileLockRange(a, 36, 4));
    EXPECT_TRUE(qp::FileUnlockRange(b, 32, 4));  // leaves b's 36..39 held
    EXPECT_FALSE(qp::FileLockRange(a, 39, 1));

    // Closing a handle releases its locks.
    Close(b);
    EXPECT_TRUE(qp::FileLockRange(a, 32, 8));
    EXPECT_FALSE(qp::FileLockRange(a, 0, 0));
}

// A release or a close takes out only the ranges it names: the ranges held
// beside them, before and after them in the process's table, stay held.
TEST_F(PlatformFiles, HeldRangesSurviveOtherReleasesAndCloses) {
    std::string p = MakeFile("held.tbl", std::string(64, 'h'));
    FileId a = Open(p), b = Open(p);
    const struct { FileId* f; uint32_t at; } held[] = {{&a, 10}, {&b, 20}, {&a, 30}, {&b, 40}, {&a, 50}, {&a, 60}};
    for (const auto& r : held) ASSERT_TRUE(qp::FileLockRange(*r.f, r.at, 1)) << r.at;
    ASSERT_TRUE(qp::FileUnlockRange(a, 10, 1));
    EXPECT_FALSE(qp::FileHoldsRange(a, 10, 1));
    for (const auto& r : held) {
        if (r.at != 10) EXPECT_TRUE(qp::FileHoldsRange(*r.f, r.at, 1)) << r.at;
    }
    Close(a);
    FileId c = Open(p);
    for (uint32_t at : {20u, 40u}) {
        EXPECT_TRUE(qp::FileHoldsRange(b, at, 1)) << at;
        EXPECT_FALSE(qp::FileLockRange(c, at, 1)) << at;
    }
    for (uint32_t at : {10u, 30u, 50u, 60u}) EXPECT_TRUE(qp::FileLockRange(c, at, 1)) << at;
    Close(c);
}

TEST_F(PlatformFiles, ARangeLockSerialisesThreadsOnOneHandle) {
    std::string p = MakeFile("threads.tbl", std::string(64, 't'));
    FileId a = Open(p);
    std::atomic<int> inside{0}, overlaps{0}, entries{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                if (!qp::FileLockRange(a, 36, 4)) continue;
                if (inside.fetch_add(1) != 0) ++overlaps;
                std::this_thread::yield();
                ++entries;
                inside.fetch_sub(1);
                EXPECT_TRUE(qp::FileUnlockRange(a, 36, 4));
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(overlaps.load(), 0);
    EXPECT_GT(entries.load(), 0);
}

TEST_F(PlatformFiles, RangeLocksDoNotMeetTheSharingLock) {
    // Shared openers hold read locks on their sharing byte; range locks over
    // everything a 32-bit offset can reach must not collide with them.
    std::string p = MakeFile("wide.tbl", "x");
    FileId a = Open(p), b = Open(p);
    ASSERT_TRUE(qp::FileLockRange(a, 0, 0xFFFFFFFFu));
    EXPECT_FALSE(qp::FileLockRange(b, 0xFFFFFFF0u, 1));
    FileId c = Open(p);  // a third shared opener still gets in
    EXPECT_FALSE(qp::FileLockRange(c, 5, 1));
    ASSERT_TRUE(qp::FileUnlockRange(a, 0, 0xFFFFFFFFu));
    EXPECT_TRUE(qp::FileLockRange(c, 5, 1));
}

TEST_F(PlatformFiles, ReadUnlockedFailsOnlyOnAnotherHandlesLock) {
    std::string p = MakeFile("waiter.tbl", "0123456789abcdef");
    FileId a = Open(p), b = Open(p);
    ASSERT_TRUE(qp::FileLockRange(a, 4, 4));
    char buf[8] = {};
    EXPECT_EQ(qp::FileReadAtUnlocked(a, 4, buf, 4), 4);  // own lock
    EXPECT_EQ(std::string(buf, 4), "4567");
    EXPECT_EQ(qp::FileReadAtUnlocked(b, 4, buf, 4), -1);
    EXPECT_EQ(qp::FileReadAtUnlocked(b, 0, buf, 5), -1);  // partly covered
    EXPECT_EQ(qp::FileReadAtUnlocked(b, 0, buf, 4), 4);
    EXPECT_EQ(qp::FileReadAtUnlocked(b, 8, buf, 4), 4);
    EXPECT_EQ(std::string(buf, 4), "89ab");
    ASSERT_TRUE(qp::FileUnlockRange(a, 4, 4));
    EXPECT_EQ(qp::FileReadAtUnlocked(b, 4, buf, 4), 4);
}

// Runs `child` in a forked process that reports through a pipe byte, and
// gives the parent the read end to wait on.
struct Child {
    pid_t pid = -1;
    int toParent = -1;  // child writes a byte when ready
    int toChild = -1;   // parent writes a byte to let the child finish
};

template <typename Body>
Child StartChild(Body body) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(up[0]);
        close(down[1]);
        char ok = body() ? 'y' : 'n';
        if (write(up[1], &ok, 1) != 1) _exit(3);
        char go;
        if (read(down[0], &go, 1) != 1) _exit(4);
        _exit(0);
    }
    close(up[1]);
    close(down[0]);
    return Child{pid, up[0], down[1]};
}

char WaitReady(const Child& c) {
    char ok = 0;
    return read(c.toParent, &ok, 1) == 1 ? ok : 0;
}

int Finish(Child& c) {
    char go = 'g';
    EXPECT_EQ(write(c.toChild, &go, 1), 1);
    int status = 0;
    waitpid(c.pid, &status, 0);
    close(c.toParent);
    close(c.toChild);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(PlatformFiles, LocksAndSharingHoldAcrossProcesses) {
    std::string p = MakeFile("proc.tbl", std::string(64, 'p'));
    std::string q = MakeFile("excl.bin", "x");
    FileId a = Open(p);
    Child c = StartChild([&] {
        FileId own = 0, excl = 0;
        return qp::FileOpen(p.c_str(), Access::ReadWrite, Share::Shared, &own) == OpenError::None &&
               qp::FileLockRange(own, 36, 4) &&
               qp::FileOpen(q.c_str(), Access::ReadWrite, Share::Exclusive, &excl) == OpenError::None;
    });
    ASSERT_EQ(WaitReady(c), 'y');
    char buf[4];
    EXPECT_FALSE(qp::FileLockRange(a, 36, 4));
    EXPECT_EQ(qp::FileReadAtUnlocked(a, 36, buf, 4), -1);
    EXPECT_TRUE(qp::FileLockRange(a, 32, 4));
    FileId f = 0;
    EXPECT_EQ(qp::FileOpen(q.c_str(), Access::Read, Share::Shared, &f), OpenError::InUse);
    EXPECT_EQ(Finish(c), 0);
    // The child's handles died with it, and their locks with them.
    EXPECT_TRUE(qp::FileLockRange(a, 36, 4));
    ASSERT_EQ(qp::FileOpen(q.c_str(), Access::Read, Share::Exclusive, &f), OpenError::None);
    qp::FileClose(f);
}

TEST_F(PlatformFiles, InjectedFaultsCountEachCallOnce) {
    std::string p = MakeFile("fault.bin", "abcdefgh");
    FileId f = Open(p);
    char buf[4];
    qp::TestFaultArm(qp::kFaultRead, 2, false);
    EXPECT_EQ(qp::FileReadAtUnlocked(f, 0, buf, 4), 4);
    EXPECT_EQ(qp::FileReadAt(f, 0, buf, 4), -1);
    EXPECT_EQ(qp::FileRead(f, buf, 4), 4);
    EXPECT_EQ(qp::TestFaultCount(), 3u);
    EXPECT_EQ(qp::FileWriteAt(f, 0, "z", 1), 1);  // not an armed kind
    qp::TestFaultArm(qp::kFaultSeek | qp::kFaultTruncate, 1, true);
    uint32_t len = 0;
    EXPECT_FALSE(qp::FileLength(f, &len));
    EXPECT_FALSE(qp::FileTruncate(f, 0));
    EXPECT_FALSE(qp::FileSeek(f, 0));
    qp::TestFaultDisarm();
    EXPECT_TRUE(qp::FileLength(f, &len));
    EXPECT_EQ(len, 8u);
}

// ---------------------------------------------------------------------------
// Time, ids, pauses, counters
// ---------------------------------------------------------------------------

bool Sane(const qp::DateTime& t) {
    return t.year >= 2020 && t.year < 2100 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
           t.day <= 31 && t.hour < 24 && t.minute < 60 && t.second < 60 && t.millisecond < 1000;
}

TEST(PlatformTime, ClocksAgree) {
    qp::DateTime utc{}, local{};
    uint32_t before = static_cast<uint32_t>(time(nullptr));
    qp::UtcTime(&utc);
    qp::LocalTime(&local);
    uint32_t secs = qp::UnixSeconds();
    EXPECT_TRUE(Sane(utc));
    EXPECT_TRUE(Sane(local));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, before + 2);
    // The UTC calendar time is the seconds count broken down.
    struct tm t {};
    time_t now = static_cast<time_t>(secs);
    gmtime_r(&now, &t);
    EXPECT_EQ(utc.year, t.tm_year + 1900);
    EXPECT_EQ(utc.month, t.tm_mon + 1);
}

TEST(PlatformTime, PauseWaitsAndTicksAdvance) {
    qp::Pause(0);
    uint32_t t0 = qp::TickCount();
    qp::Pause(30);
    uint32_t elapsed = qp::TickCount() - t0;
    EXPECT_GE(elapsed, 29u);  // milliseconds are truncated at both ends
}

TEST(PlatformTime, LocalTimeOverride) {
    const qp::DateTime fixed{1999, 12, 31, 23, 59, 58, 7};
    qp::TestSetLocalTime(&fixed);
    qp::DateTime got{};
    qp::LocalTime(&got);
    EXPECT_EQ(std::memcmp(&got, &fixed, sizeof got), 0);
    qp::DateTime utc{};
    qp::UtcTime(&utc);
    EXPECT_NE(utc.year, 1999);  // only the local clock is replaced
    qp::TestSetLocalTime(nullptr);
    qp::LocalTime(&got);
    EXPECT_TRUE(Sane(got));
}

TEST(PlatformIds, ProcessAndThreadIds) {
    EXPECT_EQ(qp::ProcessId(), static_cast<uint32_t>(getpid()));
    uint32_t mine = qp::ThreadId(), other = 0;
    std::thread([&] { other = qp::ThreadId(); }).join();
    EXPECT_NE(mine, 0u);
    EXPECT_NE(other, 0u);
    EXPECT_NE(mine, other);
}

TEST(PlatformIds, ProcessAliveTellsAnEndedProcess) {
    EXPECT_TRUE(qp::ProcessAlive(qp::ProcessId()));
    EXPECT_TRUE(qp::ProcessAlive(1)) << "the first process of the system";
    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(qp::ProcessAlive(static_cast<uint32_t>(child)));
    // Ids that would name process groups, or every process, are nobody's.
    for (uint32_t id : {0u, 0x80000000u, 0xFFFFFFFFu}) EXPECT_FALSE(qp::ProcessAlive(id)) << id;
}

TEST(PlatformCounters, AtomicCountsFromManyThreads) {
    volatile int32_t counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                qp::AtomicIncrement(&counter);
                qp::AtomicIncrement(&counter);
                qp::AtomicDecrement(&counter);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 400000);
    EXPECT_EQ(qp::AtomicIncrement(&counter), 400001);
    EXPECT_EQ(qp::AtomicDecrement(&counter), 400000);
}

// ---------------------------------------------------------------------------
// Entropy and wipe
// ---------------------------------------------------------------------------

TEST(PlatformEntropy, MemoryStatusHasTheWindowsShape) {
    qp::MemoryStatus ms{};
    qp::ReadMemoryStatus(&ms);
    EXPECT_EQ(ms.length, 32u);
    EXPECT_LE(ms.memoryLoad, 100u);
    EXPECT_GT(ms.totalPhys, 0u);
    EXPECT_LE(ms.availPhys, ms.totalPhys);
    EXPECT_GE(ms.totalPageFile, ms.totalPhys);
    EXPECT_GT(ms.totalVirtual, 0u);
    EXPECT_LT(ms.availVirtual, ms.totalVirtual);  // the test program itself is mapped
    EXPECT_NE(qp::ProcessHeapHandle(), 0u);
}

TEST(PlatformEntropy, OsRandomFillsTheBuffer) {
    std::vector<unsigned char> a(4099, 0), b(4099, 0);
    ASSERT_TRUE(qp::OsRandom(a.data(), static_cast<uint32_t>(a.size())));
    ASSERT_TRUE(qp::OsRandom(b.data(), static_cast<uint32_t>(b.size())));
    EXPECT_NE(a, b);
    // Every byte was written: the tail is as random as the head.
    int zeros = 0;
    for (size_t i = a.size() - 64; i < a.size(); ++i) zeros += a[i] == 0;
    EXPECT_LT(zeros, 8);
    EXPECT_TRUE(qp::OsRandom(nullptr, 0));
}

TEST(PlatformWipe, WipeAndWipeOnExitZero) {
    unsigned char buf[37];
    std::memset(buf, 0xA5, sizeof buf);
    qp::Wipe(buf + 1, 35);
    EXPECT_EQ(buf[0], 0xA5);
    EXPECT_EQ(buf[36], 0xA5);
    for (int i = 1; i < 36; ++i) EXPECT_EQ(buf[i], 0) << i;
    qp::Wipe(nullptr, 0);

    struct Secret {
        uint32_t words[5];
    } secret{{1, 2, 3, 4, 5}};
    {
        qp::WipeOnExit<Secret> guard(secret);
        secret.words[4] = 9;
    }
    for (uint32_t w : secret.words) EXPECT_EQ(w, 0u);
}

TEST(PlatformWipe, EqualSecretFindsADifferenceAnywhere) {
    unsigned char a[16], b[16];
    for (int i = 0; i < 16; ++i) a[i] = b[i] = static_cast<unsigned char>(i * 37);
    EXPECT_TRUE(qp::EqualSecret(a, b, 16));
    EXPECT_TRUE(qp::EqualSecret(a, b, 0));
    for (int at = 0; at < 16; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            b[at] ^= static_cast<unsigned char>(1 << bit);
            EXPECT_FALSE(qp::EqualSecret(a, b, 16)) << at << "/" << bit;
            EXPECT_EQ(qp::EqualSecret(a, b, static_cast<size_t>(at)), true) << "only the first " << at;
            b[at] ^= static_cast<unsigned char>(1 << bit);
        }
    }
}

}  // namespace
