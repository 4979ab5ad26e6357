// The archive checksum check: the accepted forms of the expected text, the
// digest over files of any size, and read failures kept apart from mismatches.
#include "downloader/verify_sha256.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace pellmora {
namespace {

using testing::TempDir;

// These are the expected digests of the "abc" and empty files the cases below write.
constexpr const char* abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr const char* abc_upper =
    "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr const char* empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Digits may be in either case, and a single lowercase "sha256:" prefix is allowed. Any other
// prefix, a doubled prefix, surrounding whitespace, a short digest or the bare prefix is a
// mismatch, not an error.
TEST(VerifySha256, AcceptsTheDigitsInAnyCaseAfterAnExactPrefix) {
  TempDir dir;
  testing::write_file(dir / "abc", "abc");
  testing::write_file(dir / "empty", "");
  struct Case {
    const char* file;
    std::string expected;
    ChecksumMatch answer;
  };
  const Case cases[] = {
      {"abc", abc, ChecksumMatch::Match},
      {"abc", abc_upper, ChecksumMatch::Match},
      {"abc", std::string("sha256:") + abc_upper, ChecksumMatch::Match},
      {"abc", std::string("SHA256:") + abc, ChecksumMatch::Mismatch},
      {"abc", std::string("sha256:sha256:") + abc, ChecksumMatch::Mismatch},
      {"abc", std::string(" ") + abc, ChecksumMatch::Mismatch},
      {"abc", std::string(abc) + "\n", ChecksumMatch::Mismatch},
      {"abc", std::string(abc).substr(0, 63), ChecksumMatch::Mismatch},
      {"abc", empty, ChecksumMatch::Mismatch},
      {"empty", empty, ChecksumMatch::Match},
      {"empty", "sha256:", ChecksumMatch::Mismatch},
      {"empty", "", ChecksumMatch::Mismatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.file << " against '" << c.expected << "'");
    auto answer = verify_sha256(dir / c.file, c.expected);
    // Every row must give a verdict: an error here would mean the file itself could not be read.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
  }
}

TEST(VerifySha256, DigestsAFileOfManyReads) {
  TempDir dir;
  // A million bytes cannot be digested in one read, so the result only matches if state carries
  // over correctly between reads.
  testing::write_file(dir / "million", std::string(1'000'000, 'a'));  // FIPS 180-2 example
  EXPECT_EQ(verify_sha256(dir / "million",
                          "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"),
            ChecksumMatch::Match);
}

TEST(VerifySha256, AReadFailureIsAnErrorNotAMismatch) {
  TempDir dir;
  // A failure comes back as an error carrying the system's message and errno, and is never
  // reported as Mismatch.
  EXPECT_EQ(verify_sha256(dir / "missing", empty).error(),
            "No such file or directory (os error 2)");
  // A directory opens but cannot be read.
  EXPECT_EQ(verify_sha256(dir.path(), empty).error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace pellmora
