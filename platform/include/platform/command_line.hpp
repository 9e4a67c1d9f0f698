#pragma once

// Command lines as one text, the way Windows hands them to a program and to a
// started process: the program first, then the arguments, quoted where needed.
// Service registrations and elevated starts carry such a text; a program reads
// its own and splits it by the same rules.

#include <string>
#include <string_view>
#include <vector>

namespace hl::platform {

// Splits a command line by the usual Windows rules:
//  1. the program name ends at the first blank or tab outside double quotes;
//     inside it a double quote only opens or closes a quoted stretch and a
//     backslash is literal; blanks and tabs after it are skipped;
//  2. outside a quoted stretch a run of blanks and tabs separates arguments;
//  3. a double quote opens a quoted stretch; inside one, two double quotes in
//     a row give one literal double quote and the stretch stays open, a single
//     one closes it;
//  4. n backslashes before a double quote give n/2 backslashes; when n is odd
//     the double quote is literal, when even it acts as in rule 3; backslashes
//     not before a double quote are literal;
//  5. the last argument is kept when it is not empty or a quoted stretch is
//     still open;
//  6. an empty command line gives `program_path` as the only argument.
std::vector<std::string> split_command_line(std::string_view text, std::string_view program_path = {});

// One argument as it must be written so that split_command_line gives it back:
// unchanged when it holds no blank, tab, vertical tab, line feed or double
// quote (and is not empty); otherwise in double quotes, with a double quote
// written as backslash-quote and the backslashes before a double quote or
// before the closing quote doubled.
std::string quote_command_line_argument(std::string_view arg);

// The arguments quoted and joined by single blanks.
std::string join_command_line(const std::vector<std::string>& args);

// This process's own command line as one text (here: rebuilt from the
// arguments the process was started with, each quoted as above).
std::string process_command_line();

// The full path of this process's executable; empty when it cannot be read.
std::string current_executable_path();

}  // namespace hl::platform
