// The settings file on POSIX systems: a write that fails part-way.
#include "data/Dekl.h"

#include "platform/Codepage.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>

namespace {

// A file size limit makes the write fail part-way, as a full disk would, even for root.
TEST(SettingsPosix, FailedWriteLeavesOldFileByteIdentical) {
    TempFolder folder;
    const std::filesystem::path file = folder / "trivex.ini";
    const std::string old = platform::Utf8ToCp1250("; stará\r\n[Připojení]\r\nRozhraní=COMx\r\n");
    WriteBytes(file, old);
    TData data;
    data.InterfaceKind = KindNumber(InterfaceKind::Lan);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 16;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const bool savedOk = SaveSettings(&data, file);
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(savedOk);
    EXPECT_EQ(ReadBytes(file), old);
    EXPECT_EQ(EntryCount(folder.Path()), 1u);
}

} // namespace
