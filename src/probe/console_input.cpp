/*
 * Reads answers and passwords from a file descriptor. AskYesNo reads whole lines and decides by
 * each line's first byte. ReadMasked puts a terminal into no-echo, byte-at-a-time mode through
 * MaskedTerminal. It feeds each byte to MaskedInput, which builds a SecretText and returns the
 * text to echo, skipping escape sequences. The saved and masked terminal settings live in
 * file-scope globals so the signal handlers can put the terminal back on termination or on a stop.
 * SecretText wipes its buffer when cleared or destroyed.
 */
#include "probe/console_input.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iterator>

#include "common/hash.h"

namespace {
// One byte from fd; false at end of input or on an error other than an interruption.
bool ReadByte(int fd, unsigned char* c) {
  // A read of 0 bytes (end of input) and any error other than EINTR both end the read. EINTR
  // retries.
  for (;;) {
    ssize_t n = read(fd, c, 1);
    if (n == 1) return true;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}
}  // namespace

// Returns false at end of input. "yes" counts as Y and "nope" as N. An empty line or any other
// first byte asks again.
bool AskYesNo(const char* question, int inFd, FILE* out) {
  std::fputs(question, out);
  for (;;) {
    std::fflush(out);
    unsigned char c = 0;
    if (!ReadByte(inFd, &c)) {
      std::fputs("\n", out);
      std::fflush(out);
      return false;
    }
    // Starting from c means a line whose first byte is '\n' needs no further read. Otherwise the
    // rest of the line is discarded, so the next answer starts on a fresh line.
    unsigned char rest = c;
    while (rest != '\n' && ReadByte(inFd, &rest)) {
    }
    if (c == 'Y' || c == 'y') return true;
    if (c == 'N' || c == 'n') return false;
    std::fputs("Sorry. Please type either Y or N: ", out);
  }
}

SecretText::~SecretText() { Clear(); }

// Wipes the whole buffer, not just the first length bytes.
void SecretText::Clear() {
  SecureWipe(text, sizeof text);
  length = 0;
}

// "  ab \n" (length 6) gives begin 2 and end 4, then "ab" with length 2. Everything after it is
// wiped, so the terminator and old tail are zero. An all-blank text ends with length 0.
void SecretText::Trim() {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t begin = 0;
  while (begin < length && blank(text[begin])) ++begin;
  size_t end = length;
  while (end > begin && blank(text[end - 1])) --end;
  std::memmove(text, text + begin, end - begin);
  length = end - begin;
  SecureWipe(text + length, sizeof text - length);
}

bool SecretText::Equals(const SecretText& other) const {
  return length == other.length && std::memcmp(text, other.text, length) == 0;
}

// The return value is the text to echo, and "" means echo nothing. Escape sequences are swallowed
// whole. Up arrow, ESC [ A, goes kStart, kCsi, then 'A' (outside 0x20 to 0x3F) ends it. Delete,
// ESC [ 3 ~, continues on '3' and ends on '~'. After ESC O, exactly one more byte is dropped.
const char* MaskedInput::Feed(unsigned char c, bool* done) {
  *done = false;
  switch (escape_) {
    case Escape::kStart:
      if (c == 'O') {
        escape_ = Escape::kSs3;
        return "";
      }
      if (c == '[') {
        escape_ = Escape::kCsi;
        csiBytes_ = 0;
        return "";
      }
      escape_ = Escape::kNone;  // a lone ESC: the byte after it counts as typed
      break;
    case Escape::kSs3:
      escape_ = Escape::kNone;
      return "";
    case Escape::kCsi:
      // Parameter and intermediate bytes continue the sequence ("3~", "1;5C"); the final
      // byte ends it. A runaway sequence ends after 32 bytes.
      if (c >= 0x20 && c <= 0x3F && ++csiBytes_ < 32) return "";
      escape_ = Escape::kNone;
      return "";
    case Escape::kNone:
      break;
  }
  // In non-canonical mode Ctrl+D arrives as byte 4 and ends input like Enter.
  if (c == '\n' || c == '\r' || c == 4) {
    *done = true;
    return "";
  }
  if (c == 27) {
    escape_ = Escape::kStart;
    return "";
  }
  // "\b \b" moves back, blanks the asterisk and moves back again. A backspace with nothing typed
  // echoes nothing.
  if (c == 8 || c == 127) {
    if (secret_.length == 0) return "";
    secret_.text[--secret_.length] = '\0';
    return "\b \b";
  }
  // Only printable ASCII is kept. Bytes past kPasswordMaxChars and other control bytes are dropped
  // without echo.
  if (c >= ' ' && c <= '~' && secret_.length < kPasswordMaxChars) {
    secret_.text[secret_.length++] = char(c);
    secret_.text[secret_.length] = '\0';
    return "*";
  }
  return "";
}

namespace {
// The terminal state a signal handler puts back. Only async-signal-safe calls touch them.
termios g_saved, g_masked;
// -1 means no terminal is in masked mode, and the handlers then leave the terminal alone.
volatile sig_atomic_t g_terminalFd = -1;
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the terminal, then re-raises the signal with its default action, so the process ends as
// that signal would have ended it.
void RestoreThenRaise(int sig) {
  const int fd = g_terminalFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
  signal(sig, SIG_DFL);
  raise(sig);  // SA_NODEFER: delivered at once, with its default action
}

// raise stops the process with the terminal restored. Once continued, execution resumes here. The
// handler is reinstalled, since signal set SIG_DFL, and masked mode is re-entered.
void OnStop(int) {
  const int fd = g_terminalFd;
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_saved);
  signal(SIGTSTP, SIG_DFL);
  raise(SIGTSTP);
  // Continued: masked entry goes on where it stopped.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sa.sa_flags = SA_NODEFER;
  sigaction(SIGTSTP, &sa, nullptr);
  if (fd >= 0) tcsetattr(fd, TCSANOW, &g_masked);
}

// Masked mode for the lifetime of the object; the destructor is the normal way back.
class MaskedTerminal {
 public:
  // On a non-terminal, or when tcgetattr fails, fd_ stays -1: nothing is changed and the
  // destructor does nothing. Handlers are installed before the switch, so a signal after it finds
  // them. TCSAFLUSH discards input typed before the prompt.
  explicit MaskedTerminal(int fd) {
    if (!isatty(fd) || tcgetattr(fd, &g_saved) != 0) return;
    g_masked = g_saved;
    g_masked.c_lflag &= ~tcflag_t(ECHO | ICANON);
    g_masked.c_cc[VMIN] = 1;
    g_masked.c_cc[VTIME] = 0;
    g_terminalFd = fd;
    fd_ = fd;
    for (size_t i = 0; i < std::size(kEndSignals); ++i) Install(kEndSignals[i], RestoreThenRaise, i);
    Install(SIGTSTP, OnStop, std::size(kEndSignals));
    tcsetattr(fd, TCSAFLUSH, &g_masked);
  }
  // Restores the terminal, then only the handlers this object installed, and clears the fd last.
  ~MaskedTerminal() {
    if (fd_ < 0) return;
    tcsetattr(fd_, TCSANOW, &g_saved);
    for (size_t i = 0; i < std::size(kEndSignals); ++i)
      if (installed_[i]) sigaction(kEndSignals[i], &previous_[i], nullptr);
    if (installed_[std::size(kEndSignals)]) sigaction(SIGTSTP, &previous_[std::size(kEndSignals)], nullptr);
    g_terminalFd = -1;
  }
  MaskedTerminal(const MaskedTerminal&) = delete;
  MaskedTerminal& operator=(const MaskedTerminal&) = delete;

 private:
  // Signals already ignored stay ignored. slot is the index in kEndSignals, and the last slot is
  // SIGTSTP's.
  void Install(int sig, void (*handler)(int), size_t slot) {
    struct sigaction old {};
    if (sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return;  // keep ignored ones
    struct sigaction sa {};
    sa.sa_handler = handler;
    sa.sa_flags = SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (sigaction(sig, &sa, &previous_[slot]) == 0) installed_[slot] = true;
  }
  int fd_ = -1;
  struct sigaction previous_[std::size(kEndSignals) + 1] {};
  bool installed_[std::size(kEndSignals) + 1] = {};
};
}  // namespace

// The inner block ends the MaskedTerminal before the final line feed, so the terminal is back to
// normal when it prints. Reading stops at Enter or Ctrl+D, at end of input, or on a read error.
void ReadMasked(const char* prompt, SecretText* out, int inFd, FILE* echo) {
  std::fprintf(echo, "%s ", prompt);
  std::fflush(echo);
  MaskedInput input;
  {
    MaskedTerminal terminal(inFd);
    bool done = false;
    unsigned char c = 0;
    while (!done && ReadByte(inFd, &c)) {
      const char* shown = input.Feed(c, &done);
      if (*shown) {
        std::fputs(shown, echo);
        std::fflush(echo);
      }
    }
  }
  std::fputs("\n", echo);
  std::fflush(echo);
  out->Clear();
  std::memcpy(out->text, input.secret().text, sizeof out->text);
  out->length = input.secret().length;
}
