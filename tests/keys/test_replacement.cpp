// Whole-file replacement in a folder others can write to: names planted
// where the next new image would go are passed over, never written
// through, and the key file ends up a plain owner-only file; leftover
// images of writers that died are removed by the next replace of their
// file and by the next open of the key directory, while those of live
// writers stay.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "support/user_dir.h"

namespace {

using namespace quor;
using quor::test::Day;
using quor::test::ScratchDir;
using quor::test::Slurp;
using quor::test::Spit;
using quor::test::UserDirectory;

const uint16_t kToday = Day(15, 6, 2026);

std::string ImageName(const std::string& target, uint32_t pid, uint32_t count) {
    char digits[13];
    std::snprintf(digits, sizeof digits, "%08X%04X", pid, count & 0xFFFF);
    return target + ".~" + digits;
}

// The name the next replace of this process gives its new image.
std::string NextImageName(const std::string& target) {
    return ImageName(target, static_cast<uint32_t>(getpid()), frame::TestTempCount() + 1);
}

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

TEST(Replacement, PlantedNamesAreNeverWrittenThrough) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    ScratchDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    Spit(victim, "outside the key directory");
    const auto next = authority::PasswordOf("next");

    enum class Plant { Link, WorldWritableFile };
    for (Plant plant : {Plant::Link, Plant::WorldWritableFile}) {
        SCOPED_TRACE(plant == Plant::Link ? "a link" : "a 0666 file");
        const std::string planted = NextImageName(u.KeyFile());
        if (plant == Plant::Link) {
            ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
        } else {
            Spit(planted, "planted");
            ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
        }
        const uint32_t count = frame::TestTempCount();
        ASSERT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 0);
        EXPECT_EQ(frame::TestTempCount(), count + 2) << "the planted name is met and passed over";

        EXPECT_FALSE(IsLink(u.KeyFile()));
        EXPECT_EQ(ModeOf(u.KeyFile()) & 07777, 0600u);
        u.Image(next.data());
        EXPECT_EQ(u.readStatus, 0);
        EXPECT_TRUE(Slurp(victim) == "outside the key directory") << "written through the link";
        if (plant == Plant::Link) {
            EXPECT_TRUE(IsLink(planted));
        } else {
            EXPECT_EQ(Slurp(planted), "planted");
            EXPECT_EQ(ModeOf(planted) & 07777, 0666u);
        }
        ASSERT_EQ(QuorChangePsw(u.KeyFile(), next.data(), u.Password(), u.ctx.get()), 0);
        std::remove(planted.c_str());
    }
}

TEST(Replacement, LeftoversOfDeadWritersAreRemoved) {
    UserDirectory u(kToday);
    ASSERT_EQ(u.openStatus, 0);
    ScratchDir elsewhere;
    const std::string victim = elsewhere.File("victim");
    Spit(victim, "outside");
    const uint32_t dead = DeadPid();
    const auto self = static_cast<uint32_t>(getpid());
    const std::string other = u.Path("OTHER.KEY");

    struct Leftover {
        std::string name;
        bool link;
        bool afterReplace, afterOpen;   // still there
    } leftovers[] = {
        {ImageName(u.KeyFile(), dead, 1), false, false, false},
        {ImageName(u.KeyFile(), dead, 2), true, false, false},          // a link: removed itself
        {ImageName(u.KeyFile(), self, 0xFFF0), false, true, true},      // its writer lives
        {ImageName(other, dead, 3), false, true, false},                 // another file's
        {u.Path("USER.KEY.~NOTANIMAGE1"), false, true, true},            // not a name images get
        {ImageName(u.KeyFile(), dead, 4).substr(0, std::strlen(u.KeyFile()) + 13), false, true, true},  // a digit short
    };
    for (const Leftover& l : leftovers) {
        if (l.link) {
            ASSERT_EQ(symlink(victim.c_str(), l.name.c_str()), 0);
        } else {
            Spit(l.name, "an older image");
        }
    }

    const auto next = authority::PasswordOf("next");
    ASSERT_EQ(QuorChangePsw(u.KeyFile(), u.Password(), next.data(), u.ctx.get()), 0);
    for (const Leftover& l : leftovers) EXPECT_EQ(Present(l.name), l.afterReplace) << l.name;
    ASSERT_EQ(u.Reopen(), 0);
    for (const Leftover& l : leftovers) EXPECT_EQ(Present(l.name), l.afterOpen) << l.name;
    EXPECT_EQ(Slurp(victim), "outside");
}

}  // namespace
