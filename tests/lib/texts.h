/*
 * Holds the banner and option list as exact strings, so that tests can compare console output byte
 * for byte. The option list is kept twice, with CR LF line ends for the console and bare LF for
 * standard output, so a change to an option has to be made in both. As inline constants they are
 * one object each, however many test files include them.
 */
#pragma once
// Console texts of the tool that several end-to-end tests compare with.
#include <string>

namespace testlib {

inline const std::string kBanner = "Ombra General-Purpose .PKT file sorter + filter\r\n";

// The adjacent literals join into one string with nothing between them, so each line carries its
// own line end. The blanks that align the columns are part of the comparison too.
inline const std::string kUsage =
    "Ombra.Exe Options:\r\n"
    " /e=PKT    Specifies you are working with .PKT files\r\n"
    " /e=QQQ    Specifies you are working with .QQQ files\r\n"
    " DIR       Works in directory DIR instead of the current one\r\n"
    "           (a one-part path such as /echo: write /echo/ or -- /echo)\r\n"
    " /a=FILE   Reads the area list from FILE instead of AREAS.BBS (--areas FILE)\r\n"
    " --no-areas  Reads no area list: the filter is off\r\n"
    " --log FILE  Appends what the run does to the log FILE (--log=FILE)\r\n"
    " --state DIR Keeps the run's records in DIR (--state=DIR)\r\n"
    " -q        Prints only the lines that report a problem (--quiet)\r\n"
    " /u        Unpacks ARCmail bundles first (--unpack)\r\n"
    " -V        Shows the version (--version)\r\n"
    " /?        Shows this text (-?, -h, --help)\r\n"
    " --        Ends the options: the next argument is the directory\r\n";

// The same on standard output, for --help.
inline const std::string kHelp =
    "Ombra.Exe Options:\n"
    " /e=PKT    Specifies you are working with .PKT files\n"
    " /e=QQQ    Specifies you are working with .QQQ files\n"
    " DIR       Works in directory DIR instead of the current one\n"
    "           (a one-part path such as /echo: write /echo/ or -- /echo)\n"
    " /a=FILE   Reads the area list from FILE instead of AREAS.BBS (--areas FILE)\n"
    " --no-areas  Reads no area list: the filter is off\n"
    " --log FILE  Appends what the run does to the log FILE (--log=FILE)\n"
    " --state DIR Keeps the run's records in DIR (--state=DIR)\n"
    " -q        Prints only the lines that report a problem (--quiet)\n"
    " /u        Unpacks ARCmail bundles first (--unpack)\n"
    " -V        Shows the version (--version)\n"
    " /?        Shows this text (-?, -h, --help)\n"
    " --        Ends the options: the next argument is the directory\n";

}  // namespace testlib
