// GoogleTest and GoogleMock built for Windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

// Checks that a non-ASCII path survives the change between UTF-8 and wide text, and that an
// exception can be caught outside its throwing function.
TEST(WindowsToolchain, WidePathsRoundTripThroughUtf8) {
    const std::filesystem::path path(u8"Данные/été.txt");
    EXPECT_EQ(path.generic_u8string(), u8"Данные/été.txt");
    EXPECT_THAT(path.filename().wstring(), ::testing::StrEq(L"\u00e9t\u00e9.txt"));
}

TEST(WindowsToolchain, ExceptionsCrossFrames) {
    EXPECT_THROW([] { throw std::runtime_error("x"); }(), std::runtime_error);
}
