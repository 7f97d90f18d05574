// Request intake, configuration, page output, error pages, time stamp,
// salt, lock file, command runner and operation log of both programs.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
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

extern std::map<std::string, std::string> gCGIData;
extern std::string gRequestData;   // the raw request text
extern std::string gErrorMessage;  // plain text of an ErrorCode::Message

// One name/value pair of the request, decoded. hasValue is false for a
// trailing name without "=".
struct CGIPair {
    std::string name;
    std::string value;
    bool hasValue;
};

std::string ReadCGIRequest();
std::string ReadPostData();
std::string ReadQueryString();
void URLDecode(std::string &text);
// The one splitter: raw text -> decoded pairs in request order.
std::vector<CGIPair> SplitCGIPairs(const std::string &raw);
void ParseCGIData(const std::string &raw);
bool IsReservedName(const std::string &name);

std::string GetCGIValue(const std::string &name);
bool HasCGIValue(const std::string &name);

// Decimal reading of held numbers: strtol base 10, clamped to int32.
int32_t ReadDecimal(const std::string &text);

// Runs the intake and the configuration reader in start-up order.
void RunStartUp();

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

bool ReadConfigFile(const char *path);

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

// Long pages are built in a text and written in large pieces.
void AppendNumber(std::string &page, unsigned long long number);
// Writes page to stdout and empties it once it holds a large piece, or
// whatever it holds when all is set.
void WritePageText(std::string &page, bool all = false);
// Ends the process once the page is out, without tearing the caches down.
[[noreturn]] void ExitAfterPage();

// ---- error pages ----------------------------------------------------------

// Prints the page of a caught code; staffCodes enables the pages of
// 112 to 115, which only the staff program raises.
void PrintErrorPage(ErrorCode code, bool staffCodes);
// The decoded request as shown on the page of code 111, unescaped.
std::string FormatRequestForDisplay();

// ---- time stamp and salt --------------------------------------------------

extern time_t (*gClock)();  // replaceable in tests
extern char gSaltBuffer[3];
std::string FormatCurrentTime();
const char *MakeSalt();
// crypt() of a new password with MakeSalt(); empty when crypt fails.
std::string HashNewPassword(const std::string &password);

// ---- lock file ------------------------------------------------------------

extern int gLockFd;
void LockDataFile();
void UnlockDataFile();
void DeleteLockFile();
void PrintLockErrorPage();

// ---- commands and log -----------------------------------------------------

// Runs argv[0] with argv, no shell, a clean environment, and waits.
// Returns the exit status, or -1 when the program could not be started
// or did not exit normally.
int RunCommand(const std::vector<std::string> &argv);

// Appends "tag,name,REMOTE_ADDR,time\n" (or "REMOTE_ADDR,time\n" when tag
// is null) to quorvel.log in one write. False when the log can't be opened.
bool AppendLogLine(const char *tag, const std::string &name);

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
