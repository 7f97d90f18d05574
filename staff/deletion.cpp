// The loop of the user and group deletions: one command per ticked name,
// each decided on the database read afresh under the staff turn.
#include <cstdio>
#include <unistd.h>

#include "cgi.h"
#include "staff.h"

// The exit statuses of userdel and groupdel that tell more than failure.
static const int kNoSuchEntry = 6;
static const int kHomeNotRemoved = 12;  // userdel

static void PrintRow(const std::string &name, const char *outcome)
{
    printf("<TR BGCOLOR=\"#FFFFFF\"><TD>%s</TD><TD>%s</TD></TR>\n",
           EscapeHtmlValue(name).c_str(), outcome);
}

void DeleteNamed(const std::string &request, const DeletionKind &kind)
{
    for (const CGIPair &pair : SplitCGIPairs(request))
        if (pair.name == kind.pairName)
            RefuseControlBytes(pair.value, kind.item, "削除できません。");
    TurnLock turn;
    TakeStaffTurn(turn);

    PrintPageHeader();
    printf("%s%s%s", kind.table, kind.caption, kind.heading);
    for (const CGIPair &pair : SplitCGIPairs(request)) {
        if (pair.name != kind.pairName)
            continue;
        const std::string &name = pair.value;
        if (!kind.mayDelete(name)) {
            PrintRow(name, kind.refused);
            continue;
        }
        bool homeKept = false;
        std::string home;
        const int status = RunCommand(kind.command(name, homeKept, home));
        // A status other than "no such entry", or a command that did not
        // end by itself, may still follow a removal: the database decides.
        const char *outcome = kind.failed;
        if (status == 0 || (status != kNoSuchEntry && kind.isGone(name))) {
            const bool homeStays = homeKept || status == kHomeNotRemoved ||
                                   (status != 0 && !home.empty() && access(home.c_str(), F_OK) == 0);
            outcome = homeStays && kind.homeLeft ? kind.homeLeft : kind.deleted;
        }
        // The line before the row: a page that can't be built loses no line.
        if (outcome != kind.failed)
            WriteOperationLog(name);
        PrintRow(name, outcome);
    }
    printf("</TABLE>\n");
    PrintPageFooter();
}
