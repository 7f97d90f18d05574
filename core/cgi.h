// Request intake, configuration, page output, error pages, time stamp,
// salt, lock file, command runner and operation log of both programs.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Supplied by each program.
extern const char kVersionString[];
extern const char kCgiName[];

enum class ErrorCode : int {
    Message = 0,
    NotCgi = 1,
    NoRequestData = 2,
    LockBusy = 3,
    LockDeleteFailed = 4,
    DumpDone = 5,
    NoRoot = 110,
    UnknownCommand = 111,
    NoUserSelected = 112,
    UserAddFailed = 113,
    UserModifyFailed = 114,
    GroupAddFailed = 115,
};

// ---- request intake -------------------------------------------------------

// The form-data map. Values stored by name (the CGI values, the
// configuration, what the program sets), and the request's pairs, kept
// compactly: each decoded into one text, 8 bytes of offsets a pair. A
// stored value comes before a pair of its name; of pairs, the last counts.
class CGIData {
  public:
    using Map = std::map<std::string, std::string>;
    CGIData() = default;
    // The stored values become these; the pairs go.
    CGIData &operator=(const Map &values);
    std::string &operator[](const std::string &name) { return stored_[name]; }
    void erase(const std::string &name) { stored_.erase(name); }
    void clear();
    // Adds a request pair; a value stored under its name goes.
    void AddPair(std::string_view name, std::string_view value);
    void ReservePairs(size_t pairs, size_t bytes);
    // The value of name and true, or false when it is absent.
    bool Find(std::string_view name, std::string &value) const;
    bool Has(std::string_view name) const;
    // Everything as one map, as stored values and pairs read.
    Map Merged() const;
    operator Map() const { return Merged(); }

  private:
    struct PairOffsets {
        uint32_t name, value;  // the value ends where the next name starts
    };
    std::string_view PairName(size_t i) const;
    std::string_view PairValue(size_t i) const;
    std::map<std::string, std::string, std::less<>> stored_;
    std::string texts_;
    std::vector<PairOffsets> pairs_;
};
extern CGIData gCGIData;
extern std::string gRequestData;   // the raw request text
extern std::string gErrorMessage;  // plain text of an ErrorCode::Message
// Sets gErrorMessage and throws ErrorCode::Message.
[[noreturn]] void RaiseMessage(std::string message);

// One name/value pair of the request, decoded. hasValue is false for a
// trailing name without "=".
struct CGIPair {
    std::string name;
    std::string value;
    bool hasValue;
};

// The largest body a POST may announce.
constexpr size_t kMaxRequestBody = 8 * 1024 * 1024;

std::string ReadCGIRequest();
std::string ReadPostData();
std::string ReadQueryString();
void URLDecode(std::string &text);

// The pairs of a raw request text in request order, each decoded only
// when a loop reaches it, so that the text is held once:
//     for (const CGIPair &pair : SplitCGIPairs(raw))
// The range refers to raw, which must outlive it.
class CGIPairRange {
  public:
    class Iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = CGIPair;
        using difference_type = std::ptrdiff_t;
        using pointer = const CGIPair *;
        using reference = const CGIPair &;

        Iterator() = default;  // the end
        Iterator(const std::string &text, size_t end);
        reference operator*() const { return pair_; }
        pointer operator->() const { return &pair_; }
        Iterator &operator++();
        bool operator==(const Iterator &other) const { return text_ == other.text_; }
        bool operator!=(const Iterator &other) const { return text_ != other.text_; }

      private:
        void ReadPair();
        const std::string *text_ = nullptr;  // null at the end
        size_t start_ = 0, next_ = 0, end_ = 0;
        CGIPair pair_;
    };
    explicit CGIPairRange(const std::string &raw) : raw_(&raw) {}
    Iterator begin() const;
    Iterator end() const { return Iterator(); }

  private:
    const std::string *raw_;
};

// The one splitter.
CGIPairRange SplitCGIPairs(const std::string &raw);
CGIPairRange SplitCGIPairs(const std::string &&raw) = delete;
void ParseCGIData(const std::string &raw);
bool IsReservedName(const std::string &name);

std::string GetCGIValue(const std::string &name);
bool HasCGIValue(const std::string &name);

// Decimal reading of held numbers: strtol base 10, clamped to int32.
int32_t ReadDecimal(const std::string &text);

// The checklist of a set-user-ID start (standard descriptors, no core
// image, signals, timers, file-size and CPU limits, umask, TZ, a trusted
// working directory that holds the program, configuration), then the
// intake; the configuration is stored over the request's pairs.
void RunStartUp();
// Once the real user ID is root's: root's groups alone, the kernel's
// timer slack, nice 0, the normal policy on every CPU, the default I/O
// priority; a cgroup that the caller controls is refused.
void ResetCallerState();
// Sets a nice value other than 0 of the caller's autogroup, as path
// (/proc/self/autogroup) shows it, back to 0, the value of a new session.
// No file (a kernel without autogroups) or an empty one (a process in no
// autogroup of its own, whose nice nobody can set) leaves nothing to do.
void ResetAutogroupNice(const char *path);
// The first directory not owned by root from the process's cgroup in a
// hierarchy that cgroupFile (as /proc/self/cgroup) lists up to the root
// of its mount in mountInfoFile (as /proc/self/mountinfo), all below
// fsRoot, as "PATH is owned by uid N"; empty when there is none, or
// nothing can be read.
std::string FindCallerCgroup(const std::string &cgroupFile, const std::string &mountInfoFile,
                             const std::string &fsRoot);
// Writes "PROGRAM: start-up check failed: CHECK: REASON" to stderr in
// one write, then raises message as an ErrorCode::Message.
[[noreturn]] void RefuseStartUp(const char *check, const std::string &reason,
                                std::string message);
// The frame of both programs: RunStartUp, the root identity, serve, and
// the page of whatever code or memory failure stopped them; stdout is
// flushed at the end.
void ServeRequest(void (*serve)(), bool staffCodes);

// The group of the installed program's file, read at start-up (root's
// until then): the group a new log is given.
extern gid_t gProgramGroup;

// ---- working directory ----------------------------------------------------

// The descriptor through which cfg_file.cfg, quorvel.log and the turn
// and lock files are opened; -1 until OpenWorkDirectory.
extern int gWorkDirFd;
// Opens "." into gWorkDirFd, or raises ErrorCode::Message unless it is
// a root-owned directory that neither group nor others may write.
void OpenWorkDirectory();
void CloseWorkDirectory();
// Null when the open file fd (O_PATH will do) is of type (S_IFDIR or
// S_IFREG) and owned by root, and nobody else may write it; else why
// not. st gets its status. With mendTo, a root-owned file is given that
// mode in place of a refusal of its mode (for files this process makes).
const char *WhyNotRootsAlone(int fd, mode_t type, struct stat &st, mode_t mendTo = 0);

// ---- dispatch -------------------------------------------------------------

struct CommandEntry {
    const char *command;
    void (*run)();
};

// Runs the entry of COMMAND in the POST table (for a POST) or the link
// table (any other method); raises ErrorCode::UnknownCommand when the
// table of the request's method has none.
void DispatchCommand(const CommandEntry *postTable, size_t postCount,
                     const CommandEntry *linkTable, size_t linkCount);

// ---- configuration --------------------------------------------------------

// The settings of path, taken from gWorkDirFd; refuses the start (see
// RefuseStartUp) when the file is missing, unreadable or untrusted, or
// holds a line that is neither empty, a "#" comment nor KEY=VALUE with a
// configuration key.
std::map<std::string, std::string> ReadConfigFile(const char *path);
// One of the sixteen configuration keys.
bool IsConfigKey(const std::string &name);

// ---- pages ----------------------------------------------------------------

void PrintPageHeader();
void PrintPageFooter();
// The link back to the start page, as the message pages end.
void PrintBackLink();
void PrintMessagePage(const char *message, bool backLink);
void PrintMessagePage(std::string message, bool backLink);
std::string EscapeHtmlValue(std::string_view text);
// The same, appended to page: a text without any of the five characters
// is appended as it is.
void EscapeHtmlValue(std::string_view text, std::string &page);
// The same, written at out, which has room for kEscapedBytesPerByte bytes
// a byte of text; returns the end of what it wrote.
const size_t kEscapedBytesPerByte = 6;  // "&quot;"
char *EscapeHtmlValue(std::string_view text, char *out);

// Long pages are built in a text and written in large pieces.
void AppendNumber(std::string &page, unsigned long long number);

// The rows of a long list, each written with plain copies at a place with
// room for its longest form, and sent out in large pieces.
struct PageRows {
    std::vector<char> buffer = std::vector<char>(256 * 1024);
    size_t used = 0;
    // Where a row of at most longest bytes is written; writes out what
    // the buffer holds first when the rest of it is too small.
    char *Room(size_t longest);
    // Keeps the row that ends at end.
    void Keep(const char *end) { used = static_cast<size_t>(end - buffer.data()); }
    void WriteOut();
};

// Copies at out and return the end of the copy.
inline char *CopyText(char *out, std::string_view text)
{
    if (!text.empty())
        memcpy(out, text.data(), text.size());
    return out + text.size();
}

template <size_t N> inline char *CopyLiteral(char *out, const char (&literal)[N])
{
    memcpy(out, literal, N - 1);
    return out + N - 1;
}

const size_t kNumberBytes = 20;  // the most that CopyNumber writes
inline char *CopyNumber(char *out, uint32_t number)
{
    return std::to_chars(out, out + kNumberBytes, number).ptr;
}

inline char *CopyNumber(char *out, size_t number)
{
    return std::to_chars(out, out + kNumberBytes, number).ptr;
}
// Writes page to stdout and empties it once it holds a large piece, or
// whatever it holds when all is set.
void WritePageText(std::string &page, bool all = false);
// Ends the process once the page is out, without tearing the caches down.
[[noreturn]] void ExitAfterPage();

// ---- output held back -----------------------------------------------------

// From its making to its end stdout is a buffer in memory, so that no
// write to the caller's descriptor can stall a request that holds a turn.
// At its end the page goes to the caller's stdout, but when a failure
// unwinds through it: the handler's page then takes its place. Holds
// nest; the outermost writes.
class HeldPage {
  public:
    HeldPage();
    ~HeldPage();
    HeldPage(const HeldPage &) = delete;
    HeldPage &operator=(const HeldPage &) = delete;

  private:
    int unwinding_;  // the exceptions in flight when it was made
};
// Set when a held page lost bytes for want of memory: none of it was written.
extern bool gHeldPageLost;
// Text for stderr (commands' output, refused guesses, lost log lines),
// written by WriteHeldStderr at the end of the request.
extern std::string gHeldStderr;
void HoldStderrText(std::string_view text);
// text with each control byte but the line end (below 0x20, and 0x7F)
// as "?", so that what a caller chose begins no line of stderr.
std::string ShowControlBytes(std::string_view text);
void WriteHeldStderr();

// ---- a change made --------------------------------------------------------

// Set by NoteChangeMade: from then on a memory failure gets the short page
// of PrintChangeMadePage, not that of code 2.
extern bool gChangeMade;
// Clears gChangeMade and sets memory aside for the log line of a change.
void ReserveMemory();
// Sets gChangeMade and gives the memory set aside back.
void NoteChangeMade();
// A short fixed page: the change was made, its result can't be shown.
void PrintChangeMadePage();

// ---- error pages ----------------------------------------------------------

// Prints the page of a caught code; staffCodes enables the pages of
// 112 to 115, which only the staff program raises. A memory failure
// while printing it gives the page of code 2.
void PrintErrorPage(ErrorCode code, bool staffCodes);
// The page of code 2, also that of a request that ran out of memory.
void PrintNoRequestDataPage();
// Prints the decoded request as the page of code 111 shows it, escaped.
void PrintRequestForDisplay();

// ---- time stamp and salt --------------------------------------------------

extern time_t (*gClock)();  // replaceable in tests
std::string FormatCurrentTime();
// A crypt setting with a random salt for the method and cost that the
// login.defs file at loginDefsPath names in ENCRYPT_METHOD (SHA512,
// SHA256, YESCRYPT, MD5 or DES), else for libcrypt's default method.
// Held in a static buffer until the next call; null when libcrypt
// makes none.
const char *SaltSettingFrom(const char *loginDefsPath);
// SaltSettingFrom("/etc/login.defs").
const char *MakeSalt();
// crypt() of a new password with MakeSalt(); empty when either fails.
std::string HashNewPassword(const std::string &password);

// ---- lock file ------------------------------------------------------------

extern int gLockFd;
extern unsigned (*gLockSleep)(unsigned);  // the wait between tries; replaceable in tests
void LockDataFile();
void UnlockDataFile();
void DeleteLockFile();
void PrintLockErrorPage();

// ---- turns between requests ---------------------------------------------

// A lock taken by WaitForTurn, held until Release or the end of scope,
// and the page held meanwhile: the lock goes first, then the page.
struct TurnLock {
    int fd = -1;
    std::optional<HeldPage> page;
    TurnLock() = default;
    TurnLock(const TurnLock &) = delete;
    TurnLock &operator=(const TurnLock &) = delete;
    ~TurnLock() { Release(); }
    void Release();
};
enum class TurnResult { Taken, Busy, Unusable };
// Waits up to seconds for an exclusive lock on file of the working
// directory (root's alone, created when missing): on the whole file
// (flock) when byte is negative, else on that one byte (fcntl). Busy
// when the wait ran out; Unusable when the file is none to trust or
// can't be locked.
TurnResult WaitForTurn(TurnLock &turn, const char *file, int64_t byte, unsigned seconds);
[[noreturn]] void RaiseUnusableTurnFile(const char *file);
// The one turn of every staff change that runs an account command: a
// page telling that another change is running, and nothing done, after
// gStaffTurnSeconds of waiting.
void TakeStaffTurn(TurnLock &turn);
extern unsigned gStaffTurnSeconds;  // 30; shortened by in-process tests

// ---- commands and log -----------------------------------------------------

// Runs argv[0] with argv, no shell, a clean environment, umask 022, the
// system's limits (no core file), default signals, a session of its own
// and stdin on /dev/null, and waits. Its stdout and stderr are read while
// it runs; their first 64 KiB go to gHeldStderr. Returns the exit status,
// or -1 when the program could not be started or did not exit normally.
int RunCommand(const std::vector<std::string> &argv);

// Appends "tag,name,REMOTE_ADDR,time\n" (or "REMOTE_ADDR,time\n" when tag
// is null) to quorvel.log in one write; in the address every byte but
// letters, digits and ".:%-_" is written as "?". Every line records a
// change made (NoteChangeMade). False when the line could not be written;
// it then goes to gHeldStderr with the reason.
bool AppendLogLine(const char *tag, const std::string &name);
// A caller-given text (the client address, a typed name) as one field of
// a log line: every byte but letters, digits and ".:%-_" becomes "?", so
// it ends no line and adds no field.
std::string SanitizeLogField(std::string text);

// ---- diagnostic dumps and text utilities ----------------------------------

// Each dump prints the whole response, then throws ErrorCode::DumpDone.
[[noreturn]] void DebugPrint(const char *text);
[[noreturn]] void DebugPrint(std::string text);  // an empty line before the text
[[noreturn]] void DebugDumpChars(const char *text);
[[noreturn]] void DebugDumpCGIData();  // leaves out PASS and NEWPASS

// Builds the whole encoding before storing it, so source may be
// result.c_str() (encoding in place).
void URLEncode(const char *source, std::string &result);
void PrintCheckStrScript();
int32_t DaysInMonth(int32_t year, int32_t month);
int32_t DayOfWeek(int32_t year, int32_t month, int32_t day);  // 0 = Sunday
// Flags of the encodings the bytes at position fit; never reads past the NUL.
uint8_t ClassifyJapaneseChar(const char *position);
// Plain text as element content (line breaks and blanks kept); not for
// request or account values, which go through EscapeHtmlValue.
void EscapeHTML(const std::string &source, std::string &result);
void UnescapeHTML(std::string &text);
