// Questions and masked password entry on qvprobe's console.
#pragma once
#include <cstddef>
#include <cstdio>

#include "common/scrambler.h"

// Prints the question to out and reads one character from inFd, discarding the rest of the
// line: true for Y or y, false for N or n. Anything else asks "Sorry. Please type either Y or
// N: " again. End of input answers No (the question must never loop forever).
bool AskYesNo(const char* question, int inFd = 0, FILE* out = stdout);

// A password held in a fixed buffer that is wiped when it goes out of scope.
struct SecretText {
  char text[kPasswordBytes] = {};  // NUL-terminated, at most kPasswordMaxChars characters
  size_t length = 0;
  SecretText() = default;
  SecretText(const SecretText&) = delete;
  SecretText& operator=(const SecretText&) = delete;
  ~SecretText();
  void Clear();
  // Removes blanks, tabs, carriage returns and line feeds at both ends.
  void Trim();
  bool Equals(const SecretText& other) const;
};

// The key handling of masked entry, one byte at a time: printable characters (blank to "~")
// are kept while fewer than 71 are held and echoed as "*"; backspace (8) and delete (127)
// remove the last one ("\b \b"); escape sequences (ESC O x, ESC [ parameters final) are
// swallowed whole; Enter, carriage return and Ctrl-D end the entry.
class MaskedInput {
 public:
  // Returns the text to echo ("" when nothing); *done turns true at the end of the entry.
  const char* Feed(unsigned char c, bool* done);
  const SecretText& secret() const { return secret_; }
  SecretText& secret() { return secret_; }

 private:
  enum class Escape { kNone, kStart, kSs3, kCsi };
  SecretText secret_;
  Escape escape_ = Escape::kNone;
  int csiBytes_ = 0;
};

// Prints the prompt and a blank, switches the terminal's echo and canonical mode off (when
// inFd is a terminal) and reads one entry into *out. The terminal is restored on every way
// out: the end of the entry, end of input, and SIGINT, SIGTERM, SIGHUP or SIGQUIT (the
// terminal is restored, then the signal takes its normal course); Ctrl-Z restores it while
// stopped. A line feed is printed at the end.
void ReadMasked(const char* prompt, SecretText* out, int inFd = 0, FILE* echo = stdout);
