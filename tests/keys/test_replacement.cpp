// Whole-file replacement in a folder others can write to: the new image's
// name cannot be foreseen, so planting names does not stop a change; a name
// found taken is passed over, never written through, and the key file ends
// up a plain owner-only file; leftover images of writers that died are
// removed by the next replace of their file and by the next open of the key
// directory, while those of live writers stay.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/planted.h"
#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::ScratchDir;
using quor::test::Slurp;
using quor::test::Spit;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

// A new image's name: the writer's process id and a tail of 8 digits (4 in
// older builds).
std::string ImageName(const std::string& target, uint32_t pid, uint32_t tail, int tailDigits = 8) {
    char digits[17];
    std::snprintf(digits, sizeof digits, "%08X%0*X", pid, tailDigits, tail);
    return target + ".~" + digits;
}

// The name the next replace of this process gives its new image while the
// random source is out and the tail is a count.
std::string NextImageName(const std::string& target) {
    return ImageName(target, static_cast<uint32_t>(getpid()), platform::TestTemporaryFallbackCount() + 1);
}

// The random source out of reach for one scope.
struct NoRandomSource {
    NoRandomSource() { platform::TestBreakOsRandom(platform::OsRandomFault::Both); }
    ~NoRandomSource() { platform::TestBreakOsRandom(platform::OsRandomFault::None); }
};

// A process id nobody has: a child that has ended and been reaped.
uint32_t DeadPid() {
    const pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return static_cast<uint32_t>(pid);
}

bool IsLink(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool Present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode;
}

// A user's key directory, a file outside it that planted links point to,
// and the password a change moves to.
class Replacement : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(u.openStatus, 0);
        Spit(victim, kOutside);
    }
    int32_t Change(const uint8_t* from, const uint8_t* to) {
        return QuorChangePsw(u.KeyFile(), from, to, u.ctx.get());
    }

    static constexpr const char* kOutside = "outside the key directory";
    UserDirectory u{kToday};
    ScratchDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    const authority::Password next = authority::PasswordOf("next");
};

// Every name a new image could get when its tail was a per-process count,
// planted (links and files): the change goes through, and none of them is
// touched.
TEST_F(Replacement, PlantingEveryCountedNameDoesNotStopAChange) {
    const test::CountedNames planted(u.KeyFile(), victim);
    ASSERT_TRUE(planted.Plant());
    EXPECT_EQ(Change(u.Password(), next.data()), 0);
    EXPECT_TRUE(planted.RemoveIntact());
    u.Image(next.data());
    EXPECT_EQ(u.readStatus, 0);
    EXPECT_EQ(Slurp(victim), kOutside);
}

// Without the random source the tail is a count anyone can foresee: a name
// found taken is passed over, never written through.
TEST_F(Replacement, PlantedNamesAreNeverWrittenThrough) {
    enum class Plant { Link, WorldWritableFile };
    for (Plant plant : {Plant::Link, Plant::WorldWritableFile}) {
        SCOPED_TRACE(plant == Plant::Link ? "a link" : "a 0666 file");
        NoRandomSource noRandom;
        const std::string planted = NextImageName(u.KeyFile());
        if (plant == Plant::Link) {
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        } else {
            Spit(planted, "planted");
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        }
        const uint32_t count = platform::TestTemporaryFallbackCount();
        ASSERT_EQ(Change(u.Password(), next.data()), 0);
        EXPECT_EQ(platform::TestTemporaryFallbackCount(), count + 2) << "the planted name is met and passed over";

        EXPECT_FALSE(IsLink(u.KeyFile()));
        EXPECT_EQ(ModeOf(u.KeyFile()) & 07777, 0600u);
        u.Image(next.data());
        EXPECT_EQ(u.readStatus, 0);
        EXPECT_TRUE(Slurp(victim) == kOutside) << "written through the link";
        if (plant == Plant::Link) {
            EXPECT_TRUE(IsLink(planted));
        } else {
            EXPECT_EQ(Slurp(planted), "planted");
            EXPECT_EQ(ModeOf(planted) & 07777, 0666u);
        }
        ASSERT_EQ(Change(next.data(), u.Password()), 0);
        std::remove(planted.c_str());
    }
}

TEST_F(Replacement, LeftoversOfDeadWritersAreRemoved) {
    const uint32_t dead = DeadPid();
    const auto self = static_cast<uint32_t>(getpid());
    const std::string other = u.Path("OTHER.KEY");

    const size_t keyFileLength = std::strlen(u.KeyFile());
    struct Leftover {
        std::string name;
        bool link;
        bool afterReplace, afterOpen;   // still there
    } leftovers[] = {
        {ImageName(u.KeyFile(), dead, 0x9C3E51A7), false, false, false},
        {ImageName(u.KeyFile(), dead, 0x0000FFFF), true, false, false},   // a link: removed itself
        {ImageName(u.KeyFile(), self, 0x12345678), false, true, true},    // its writer lives
        {ImageName(other, dead, 0x7777AAAA), false, true, false},          // another file's
        {ImageName(u.KeyFile(), dead, 1, 4), false, false, false},         // an older build's: a count
        {ImageName(u.KeyFile(), self, 0xFFF0, 4), false, true, true},
        {ImageName(other, dead, 3, 4), false, true, false},
        {u.Path("USER.KEY.~NOTANIMAGE1"), false, true, true},              // not a name images get
        {ImageName(u.KeyFile(), dead, 4).substr(0, keyFileLength + 17), false, true, true},      // a digit short
        {ImageName(u.KeyFile(), dead, 4) + "0", false, true, true},                              // one too many
        {ImageName(u.KeyFile(), dead, 4, 4).substr(0, keyFileLength + 13), false, true, true},  // an older one, short
    };
    for (const Leftover& l : leftovers) {
        if (l.link) {
            ASSERT_EQ(symlink(victim.c_str(), l.name.c_str()), 0);
        } else {
            Spit(l.name, "an older image");
        }
    }

    ASSERT_EQ(Change(u.Password(), next.data()), 0);
    for (const Leftover& l : leftovers) EXPECT_EQ(Present(l.name), l.afterReplace) << l.name;
    ASSERT_EQ(u.Reopen(), 0);
    for (const Leftover& l : leftovers) EXPECT_EQ(Present(l.name), l.afterOpen) << l.name;
    EXPECT_EQ(Slurp(victim), kOutside);
}

}  // namespace
