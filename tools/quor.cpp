// quor: the command-line tool over the QUOR32 module.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "tools/commands.h"

#ifndef QUOR_TOOL_VERSION
#define QUOR_TOOL_VERSION "1.0"
#endif

namespace quor::tool {
namespace {

// The parsed command a usage error belongs to: the deepest one named.
const CLI::App* Deepest(const CLI::App* app) {
    while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
    return app;
}

// The command's subcommand of that name (none for "").
const CLI::App* Child(const CLI::App* app, const std::string& name) {
    const auto found = app->get_subcommands([&](const CLI::App* s) { return s->get_name() == name; });
    return found.empty() ? nullptr : found.front();
}

// Edits (insert, delete, change, swap of two neighbours) from a to b.
size_t Distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// "unknown command 'encrpyt'; did you mean 'encrypt'?"
std::string Unknown(const CLI::App* app, const std::string& word) {
    std::string best;
    size_t bestDistance = 3;   // two edits at most, or no suggestion
    for (const CLI::App* s : app->get_subcommands([](const CLI::App*) { return true; })) {
        const size_t d = Distance(word, s->get_name());
        if (d < bestDistance) bestDistance = d, best = s->get_name();
    }
    std::string text = "unknown command '" + word + "'";
    if (!best.empty()) return text + "; did you mean '" + best + "'?";
    return text + " ('quor help' lists the commands)";
}

// The parser's words in the tool's voice: "a command is required: stat,
// check, ..." for a missing subcommand, and no capital in front otherwise
// ("the following argument was not expected: --bogus").
std::string ParseWords(const CLI::App* at, const CLI::ParseError& e) {
    std::string text = e.what();
    if (text.rfind("A subcommand is required", 0) == 0) {
        text = "a command is required:";
        const char* sep = " ";
        for (const CLI::App* s : at->get_subcommands([](const CLI::App*) { return true; })) {
            text += sep + s->get_name();
            sep = ", ";
        }
        return text;
    }
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) && text.size() > 1 &&
        std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

// A word where a command takes only subcommands names one: else a usage
// error with the nearest known name. Stops at the first option or at a
// command that takes words of its own.
int CheckCommandWords(const CLI::App& app, int argc, char** argv) {
    const CLI::App* at = &app;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word.empty() || word[0] == '-') return kOk;
        if (const CLI::App* next = Child(at, word)) {
            at = next;
            continue;
        }
        return at->get_require_subcommand_min() > 0 ? UsageFailure(at, Unknown(at, word)) : kOk;
    }
    return kOk;
}

// quor help [COMMAND [SUBCOMMAND]]: the help of the tool or of a command.
void AddHelpCommand(CLI::App& app, int* rc) {
    static std::vector<std::string> words;
    auto* help = app.add_subcommand("help", "the help of the tool, or of one command (quor help sign)");
    help->add_option("command", words, "a command, and a subcommand of it");
    help->callback([&app, rc] {
        const CLI::App* at = &app;
        for (const std::string& w : words) {
            const CLI::App* next = Child(at, w);
            if (next == nullptr) {
                *rc = UsageFailure(at, Unknown(at, w));
                return;
            }
            at = next;
        }
        // The formatter itself: help() would show the help command's own.
        std::fputs(at->get_formatter()->make_help(at, CommandPath(at), CLI::AppFormatMode::Normal).c_str(), stdout);
        *rc = kOk;
    });
}

// "Commands:" in every help, for the subcommands of each level.
void NameGroups(CLI::App* app) {
    for (CLI::App* sub : app->get_subcommands([](CLI::App*) { return true; })) {
        sub->group("Commands");
        NameGroups(sub);
    }
}

}  // namespace
}  // namespace quor::tool

int main(int argc, char** argv) {
    using namespace quor::tool;
    InstallSignalCleanup();
    CLI::App app{"quor: signatures, encryption, keys and tables of a QUOR32 network"};
    app.name("quor");
    // Shared by every command's help (each takes the formatter over).
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.require_subcommand(1);
    app.set_version_flag("--version", [] {
        return std::string("quor ") + QUOR_TOOL_VERSION + ", QUOR32 module version " + std::to_string(QuorGetVer());
    });
    int rc = kOk;
    static Common common;
    AddHelpCommand(app, &rc);
#if defined(QUOR_HAVE_AUTHORITY)
    AddDemoCommand(app, &rc);
    AddInitCommand(app, &common, &rc);
#endif
    AddStationCommands(app, &common, &rc);
    AddDocumentCommands(app, &common, &rc);
#if defined(QUOR_HAVE_AUTHORITY)
    AddAuthorityCommands(app, &common, &rc);
#endif
    AddDoctorCommand(app, &common, &rc);
    AddLogCommands(app, &common, &rc);
    AddTblCommands(app, &common, &rc);
    NameGroups(&app);
    // After the commands: each would take it over as its own.
    app.footer(std::string("Exit status: 0 success, 1 a check failed or the module refused, 2 usage.\n\n") +
               kRuleText);

    // The manual page, written from these same definitions at build time.
    if (argc == 3 && std::strcmp(argv[1], "--man") == 0) {
        return WriteManual(app, QUOR_TOOL_VERSION, argv[2]) ? kOk : kCheckFailed;
    }
    if (argc == 1) {
        std::fputs(app.help().c_str(), stderr);
        return kUsage;
    }
    if (const int bad = CheckCommandWords(app, argc, argv); bad != kOk) return bad;
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) return app.exit(e), kOk;   // --help, --version
        return UsageFailure(Deepest(&app), ParseWords(Deepest(&app), e));
    }
    return rc;
}
