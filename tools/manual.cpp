// quor(1): the manual page, written from the command definitions that give
// every --help, so that the page and the help never differ.
#include <fstream>
#include <sstream>

#include "tools/commands.h"

namespace quor::tool {

namespace {

// Text safe for roff: backslashes and hyphens escaped, no line that starts
// with a control character.
std::string Roff(const std::string& text) {
    std::string out;
    bool lineStart = true;
    for (char ch : text) {
        if (lineStart && (ch == '.' || ch == '\'')) out += "\\&";
        if (ch == '\\') {
            out += "\\e";
        } else if (ch == '-') {
            out += "\\-";
        } else {
            out += ch;
        }
        lineStart = ch == '\n';
    }
    return out;
}

void Options(std::ostream& out, const CLI::App* app) {
    const CLI::Option* help = app->get_help_ptr();
    for (const CLI::Option* opt : app->get_options()) {
        if (opt == help || opt->get_group().empty()) continue;
        out << ".TP\n";
        if (opt->get_positional()) {
            out << "\\fI" << Roff(opt->get_name(true)) << "\\fR";
        } else {
            std::string names = opt->get_name(false, true);
            for (size_t at = 0; (at = names.find(',', at)) != std::string::npos; at += 2) names.replace(at, 1, ", ");
            out << "\\fB" << Roff(names) << "\\fR";
            if (opt->get_type_size() != 0 && !opt->get_type_name().empty()) {
                out << " \\fI" << Roff(opt->get_type_name()) << "\\fR";
            }
        }
        out << "\n" << Roff(opt->get_description()) << (opt->get_required() ? " (required)" : "") << "\n";
    }
}

void Footer(std::ostream& out, const std::string& footer) {
    if (footer.empty()) return;
    out << ".PP\n.nf\n" << Roff(footer) << "\n.fi\n";
}

void Command(std::ostream& out, const CLI::App* app) {
    out << ".SS \"" << Roff(UsageLine(app)) << "\"\n" << Roff(app->get_description()) << "\n";
    Options(out, app);
    Footer(out, app->get_footer());
    for (const CLI::App* sub : app->get_subcommands([](const CLI::App*) { return true; })) Command(out, sub);
}

}  // namespace

bool WriteManual(const CLI::App& app, const std::string& version, const std::string& path) {
    std::ostringstream page;
    std::string summary = app.get_description();
    if (summary.rfind("quor: ", 0) == 0) summary.erase(0, 6);
    page << ".TH QUOR 1 \"\" \"quor " << Roff(version) << "\" \"User Commands\"\n"
         << ".SH NAME\nquor \\- " << Roff(summary) << "\n"
         << ".SH SYNOPSIS\n.B quor\n.I command\n.RI [ options ]\n.br\n.B quor help\n.RI [ command ]\n"
         << ".SH DESCRIPTION\n"
         << "One command a task: each takes the options listed under it, and\n"
         << "\\fBquor help\\fR \\fIcommand\\fR (or \\fIcommand\\fR \\fB\\-\\-help\\fR) shows the same text.\n";
    Footer(page, app.get_footer());
    page << ".SH COMMANDS\n";
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; })) Command(page, sub);
    page << ".SH ENVIRONMENT\n.TP\n.B QUOR_DIR\nthe key directory when no \\fB\\-\\-dir\\fR is given\n";
    std::ofstream file(path, std::ios::binary);
    file << page.str();
    return static_cast<bool>(file.flush());
}

}  // namespace quor::tool
