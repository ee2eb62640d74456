// quor: the command-line tool over the QUOR32 module.
#include <cstdio>

#include "tools/commands.h"

#ifndef QUOR_TOOL_VERSION
#define QUOR_TOOL_VERSION "1.0"
#endif

int main(int argc, char** argv) {
    using namespace quor::tool;
    CLI::App app{"quor: signatures, encryption, keys and tables of a QUOR32 network"};
    app.name("quor");
    app.require_subcommand(1);
    app.set_version_flag("--version", [] {
        return std::string("quor ") + QUOR_TOOL_VERSION + ", QUOR32 module version " + std::to_string(QuorGetVer());
    });
    app.footer(std::string("Exit status: 0 success, 1 a check failed or the module refused, 2 usage.\n\n") +
               kRuleText);
    int rc = kOk;
    static Common common;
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
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? kOk : kUsage;
    }
    return rc;
}
