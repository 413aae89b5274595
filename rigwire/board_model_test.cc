/*
 * Checks the model reader, the Pi test and the escaping, mostly through tables of cases. The
 * reader's cases pass through ReadBytes, which puts the bytes in a temporary file and hands over
 * its descriptor, so they do not depend on the machine's own device tree. Only the last test goes
 * through BOARD_MODEL_Read and its paths, first without a model and then with one put in place by
 * SetModel.
 */
#include "board_model.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "test_board.h"

namespace {

using test_board::BoardTest;

// Returns what BOARD_MODEL_Read_Fd makes of a file holding the bytes.
int ReadBytes(const std::string& bytes, char (&text)[BOARD_MODEL_MAX]) {
  char path[] = "/tmp/rigwire-model-XXXXXX";
  int fd = mkstemp(path);
  // Not -1, so a failed set-up cannot pass for the reader's refusal of a file.
  if (fd < 0) return -100;
  // The open descriptor keeps the file alive, and nothing is left in /tmp however the test ends.
  unlink(path);
  // The write leaves the offset at the end of the file; without the seek back the reader would see
  // an empty one.
  if (write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()) || lseek(fd, 0, SEEK_SET) != 0) {
    close(fd);
    return -100;
  }
  int n = BOARD_MODEL_Read_Fd(fd, text);
  close(fd);
  return n;
}

TEST(BoardModelReadTest, TheTextBeforeTheFirstNulOrNoModel) {
  // A string of one NUL, because a NUL inside a literal would end it when it is made into a
  // std::string.
  const std::string pi4 = "Raspberry Pi 4 Model B Rev 1.5", nul(1, '\0');
  // With its NUL this makes 256 bytes, the most the reader takes; one more 'R' makes 257 and is
  // refused, though a NUL is there.
  const std::string longest(BOARD_MODEL_MAX - 1, 'R');
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // empty: no model
  } cases[] = {
      {"a Pi 4", pi4 + nul, pi4},
      {"the other board", "NVIDIA Jetson Nano Developer Kit" + nul, "NVIDIA Jetson Nano Developer Kit"},
      {"a list of strings: the first", "Raspberry Pi 5" + nul + "other" + nul, "Raspberry Pi 5"},
      {"bytes past ASCII stay", "Raspberry Pi \xc3\xa9\\" + nul, "Raspberry Pi \xc3\xa9\\"},
      {"the longest file", longest + nul, longest},
      {"one byte too long", longest + "R" + nul, ""},
      {"huge, beginning as a Pi's", "Raspberry Pi " + std::string(70000, 'x') + nul, ""},
      {"empty file", "", ""},
      {"only a NUL", nul, ""},
      {"NUL first", nul + pi4, ""},
      {"no NUL: not a string", pi4, ""},
      {"a newline", pi4 + "\n" + nul, ""},
      {"a terminal escape", "Raspberry Pi \x1b[2J" + nul, ""},
      {"DEL", "Raspberry Pi\x7f" + nul, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    char text[BOARD_MODEL_MAX];
    // Filled with a byte other than NUL, so that a terminator found later was written by the
    // reader.
    memset(text, '#', sizeof text);
    EXPECT_EQ(ReadBytes(c.bytes, text), c.text.empty() ? -1 : int(c.text.size()));
    EXPECT_EQ(std::string(text), c.text);
  }
}

TEST(BoardModelReadTest, UnreadableIsNoModel) {
  // Starts with text in it, to show that a failed read clears what an earlier one left.
  char text[BOARD_MODEL_MAX] = "left over";
  // A directory can be opened for reading, but read on it fails, which reaches the reader's error
  // return.
  int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  EXPECT_EQ(BOARD_MODEL_Read_Fd(dir, text), -1);  // EISDIR
  close(dir);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(BOARD_MODEL_Read_Fd(-1, text), -1);
}

TEST(BoardModelPiTest, BeginsWithRaspberryPi) {
  struct Case {
    const char* model;
    int pi;
  } cases[] = {
      {"Raspberry Pi 4 Model B Rev 1.5", 1},
      {"Raspberry Pi 5 Model B Rev 1.0", 1},
      {"Raspberry Pi Compute Module 4 Rev 1.0", 1},
      {"Raspberry Pi", 1},
      {"NVIDIA Jetson Nano Developer Kit", 0},
      {"linux,dummy-virt", 0},
      {"raspberry pi 4", 0},
      {"Raspberry P", 0},
      {" Raspberry Pi 4", 0},
      {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(BOARD_MODEL_Is_Pi(c.model), c.pi) << c.model;
}

TEST(BoardModelEscapeTest, OnlyPrintableAsciiLeavesAsItIs) {
  struct Case {
    const char* text;
    size_t size;
    const char* out;
  } cases[] = {
      {"Raspberry Pi 4 Model B Rev 1.5", 200, "Raspberry Pi 4 Model B Rev 1.5"},
      {"a\\x1b", 200, "a\\\\x1b"},  // a backslash cannot pass for an escape
      {"\x1b[2J\r\n\t", 200, "\\x1b[2J\\r\\n\\t"},
      {"\xc3\xa9\x7f", 200, "\\xc3\\xa9\\x7f"},
      {"", 200, ""},
      {"abc\x1b", 7, "abc"},  // "\x1b" does not fit whole: left out
      {"abc\x1b", 8, "abc\\x1b"},
      {"abcdef", 4, "abc"},
  };
  for (const Case& c : cases) {
    // Larger than any size in the table; the fill shows that the NUL comes from the function, for
    // the empty text too.
    char out[256];
    memset(out, '#', sizeof out);
    BOARD_MODEL_Escape(c.text, out, c.size);
    EXPECT_STREQ(out, c.out) << c.text;
  }
}

using BoardModelFileTest = BoardTest;

TEST_F(BoardModelFileTest, TheKernelsModelFile) {
  char text[BOARD_MODEL_MAX];
  EXPECT_EQ(BOARD_MODEL_Read(text), -1);  // no device tree
  EXPECT_STREQ(text, "");
  // The length of 31 counts the 30 characters and the written NUL, which the reader needs to
  // accept the file.
  SetModel(std::string("Raspberry Pi 5 Model B Rev 1.0\0", 31));
  EXPECT_EQ(BOARD_MODEL_Read(text), 30);
  EXPECT_STREQ(text, "Raspberry Pi 5 Model B Rev 1.0");
}

}  // namespace
