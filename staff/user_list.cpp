// The user list: a plain table, or the choice of a user to modify or of
// users to delete.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "cgi.h"
#include "staff.h"

static const char kHeadingRow[] =
    "<TR BGCOLOR=\"#D0D0FF\"><TH><BR></TH>\n<TH NOWRAP>ユーザー</TH>\n"
    "<TH NOWRAP>ユーザーＩＤ</TH>\n<TH NOWRAP>グループＩＤ</TH>\n"
    "<TH NOWRAP>ユーザー氏名</TH>\n<TH NOWRAP>ホームディレクトリー</TH>\n"
    "<TH NOWRAP>ログインシェル</TH></TR>\n\n";

// Above what a row of either list writes besides its texts: its heading
// row, the fixed text of its control and cells (under 200 bytes) and its
// numbers.
const size_t kListRowFixedBytes = sizeof kHeadingRow + 256 + 3 * kNumberBytes;

static const size_t kRowsAhead = 8;

// A text cell, or an empty cell when there is no text.
static char *WriteTextCell(char *out, std::string_view text)
{
    if (text.empty())
        return CopyLiteral(out, "<TD><BR></TD>");
    out = CopyLiteral(out, "<TD NOWRAP>");
    out = EscapeHtmlValue(text, out);
    return CopyLiteral(out, "</TD>");
}

static void PrintFormOpening(const char *command, const char *caption)
{
    printf("<FORM ACTION=\"./%s\" METHOD=\"POST\">\n", kCgiName);
    printf("<INPUT TYPE=\"HIDDEN\" NAME=\"%s\" VALUE=\"%s\">\n", "COMMAND", command);
    printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
           "<CAPTION><FONT SIZE=\"+2\">%s</FONT></CAPTION>\n\n",
           caption);
}

char *WriteListRowStart(char *out, const char *control, const char *field,
                        std::string_view name, size_t n)
{
    out = CopyLiteral(out, "<TR><TD>");
    if (control != nullptr) {
        out = CopyLiteral(out, "<INPUT TYPE=\"");
        out = CopyText(out, control);
        out = CopyLiteral(out, "\" NAME=\"");
        out = CopyText(out, field);
        out = CopyLiteral(out, "\" VALUE=\"");
        out = EscapeHtmlValue(name, out);
        out = CopyLiteral(out, "\">");
    }
    out = CopyNumber(out, n);
    out = CopyLiteral(out, "</TD>\n<TD>");
    out = EscapeHtmlValue(name, out);
    return CopyLiteral(out, "</TD>\n<TD>");
}

// The escaped names of the groups, each written once, at the first row
// that shows it, and found again by gid through a small table of the
// gids seen.
namespace {
struct EscapedGroupNames {
    std::string names;
    // For each record of gGroupList: 1 + the offset of its escaped name
    // in names, or 0 before its first row; and the name's size.
    std::vector<std::pair<uint32_t, uint32_t>> places =
        std::vector<std::pair<uint32_t, uint32_t>>(gGroupList.size());
    // A gid seen and 1 + the index of its record, 0 for no group.
    struct Seen {
        uint32_t gid;
        uint32_t group;
    };
    Seen seen[1024] = {};

    // Valid until the next call.
    std::string_view Of(uint32_t gid)
    {
        Seen &slot = seen[gid % std::size(seen)];
        if (slot.group == 0 || slot.gid != gid) {
            const GroupRecord &group = GroupByGid(gid);
            const bool listed = !gGroupList.empty() && &group >= gGroupList.data() &&
                                &group < gGroupList.data() + gGroupList.size();
            if (!listed)
                return {};  // the default record: no such group
            slot = {gid, static_cast<uint32_t>(&group - gGroupList.data()) + 1};
        }
        std::pair<uint32_t, uint32_t> &place = places[slot.group - 1];
        if (place.first == 0) {
            const size_t at = names.size();
            EscapeHtmlValue(Text(gGroupList[slot.group - 1].name), names);
            place = {static_cast<uint32_t>(at + 1), static_cast<uint32_t>(names.size() - at)};
        }
        return std::string_view(names).substr(place.first - 1, place.second);
    }
};
} // namespace

void PrintUserList(ListMode mode)
{
    const uint32_t bound = ReadUidBound();
    const char *control = mode == ListMode::Modify ? "RADIO" : "CHECKBOX";

    PrintPageHeader();
    switch (mode) {
    case ListMode::View:
        printf("<TABLE BORDER BGCOLOR=\"#FFFFFF\">\n"
               "<CAPTION><FONT SIZE=\"+2\">ユーザー一覧</FONT></CAPTION>\n\n");
        break;
    case ListMode::Modify:
        PrintFormOpening("WILLBEMOD", "ユーザー情報変更");
        break;
    case ListMode::Delete:
        PrintFormOpening("WILLBEDEL", "ユーザー削除");
        break;
    }

    PageRows rows;
    EscapedGroupNames groups;
    for (size_t i = 0; i < gUserList.size(); i++) {
        const UserRecord &user = gUserList[i];
        // A sorted list reads its texts out of the order they were loaded
        // in: those of a row further on are fetched ahead.
        if (i + kRowsAhead < gUserList.size()) {
            const UserRecord &ahead = gUserList[i + kRowsAhead];
            __builtin_prefetch(Text(ahead.name).data());
            __builtin_prefetch(Text(ahead.dir).data());
        }
        const std::string_view name = Text(user.name), gecos = Text(user.gecos),
                               dir = Text(user.dir), shell = Text(user.shell);
        const std::string_view group = groups.Of(user.gid);
        char *out = rows.Room(kListRowFixedBytes + group.size() +
                              (2 * name.size() + gecos.size() + dir.size() + shell.size()) *
                                  kEscapedBytesPerByte);
        if (i % 10 == 0)
            out = CopyLiteral(out, kHeadingRow);
        const bool offered = mode != ListMode::View && !IsProtectedListedUser(user, bound);
        out = WriteListRowStart(out, offered ? control : nullptr, "NAME", name, i);
        out = CopyNumber(out, user.uid);
        out = CopyLiteral(out, "</TD>\n<TD>");
        out = CopyNumber(out, user.gid);
        out = CopyLiteral(out, "(");
        out = CopyText(out, group);
        out = CopyLiteral(out, ")</TD>\n");
        out = WriteTextCell(out, gecos);
        out = CopyLiteral(out, "\n");
        out = WriteTextCell(out, dir);
        out = CopyLiteral(out, "\n");
        out = WriteTextCell(out, shell);
        out = CopyLiteral(out, "</TR>\n\n");
        rows.Keep(out);
    }
    rows.WriteOut();

    printf("</TABLE>\n<BR>\n");
    if (mode != ListMode::View) {
        printf("<INPUT TYPE=\"SUBMIT\" VALUE=\"%s\">\n",
               mode == ListMode::Modify ? " 変 更 " : " 削 除 ");
        printf("<INPUT TYPE=\"RESET\"  VALUE=\" 中 止 \">\n");
        printf("</FORM>");
    }
    PrintPageFooter();
}
