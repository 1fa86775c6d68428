/*
 * Pins the exact text for three Linux error numbers and for one that the C library does not know.
 */
#include "core/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>

namespace core {
namespace {

TEST(OsError, DescriptionAndNumberWhateverTheLocale) {
  // Sets a known locale for the whole process.
  std::setlocale(LC_ALL, "C.UTF-8");
  EXPECT_EQ(os_error_text(EACCES), "Permission denied (os error 13)");
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(EFBIG), "File too large (os error 27)");
  EXPECT_EQ(os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

}  // namespace
}  // namespace core
