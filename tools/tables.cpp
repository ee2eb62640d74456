// What the tool can tell of a table that did not open: its file key by its
// folder, and why the engine refused it, in words a person can act on.
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "quor32.h"
#include "quor_settings.h"
#include "tbl/check/check.h"
#include "tools/core.h"

namespace quor::tool {

namespace {

namespace fs = std::filesystem;

// A file too short to hold a table's header page.
bool ShorterThanHeader(const std::string& file) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    return !ec && size < tbl::check::kHeaderPageSize;
}

}  // namespace

int32_t ProbeOpen(const std::string& file, const uint8_t* key) {
    Engine engine;
    TblHandle h;
    const int32_t rc = tblOpen(&h, file.c_str(), key, engine.status());
    if (rc == 0) tblClose(&h, engine.status());
    return rc;
}

bool KnownFileKey(const std::string& table, uint8_t key[8]) {
    const fs::path path(table);
    const std::string base = path.filename().string();
    if (IsLogName(base)) {
        std::memcpy(key, quor::settings::kLogFileKey, 8);
        return true;
    }
    if (base != "CRT.TBL" && base != "SKA.TBL") return false;
    std::string folder = path.parent_path().string();
    if (folder.empty()) folder = ".";
    if (!FileExists(Join(folder, "QUOR.CFG"))) return false;
    // The configuration alone: the tables themselves may be what is broken.
    // Read-only, so that not even the day's log is made.
    GiveBuffer();
    ReadOnlyMode readOnly;
    auto ctx = std::make_unique<QuorContext>();
    std::memset(ctx.get(), 0, sizeof(QuorContext));
    ctx->noDatabases = 1;
    if (QuorOpen(Join(folder, "QUOR.CFG").c_str(), folder.c_str(), ctx.get()) != 0) return false;
    std::memcpy(key, base == "CRT.TBL" ? ctx->crtFileKey : ctx->skaFileKey, 8);
    QuorClose(ctx.get());
    return true;
}

std::string TableOpenFailure(const std::string& file, int32_t code) {
    if (code == 0 || code == TBL_E_DAMAGED) return "";
    if (code == TBL_E_OPEN) {
        const std::string why = OpenFailure(file);
        return why.empty() ? "in use by another process" : why;
    }
    if (code == TBL_E_NOT_TABLE || (code == TBL_E_READ && ShorterThanHeader(file))) return "not a table file";
    // A writer's flag that stayed set while the open waited: in use, not damaged.
    if (code == TBL_E_TIMEOUT) return "in use: another program is changing it (the wait for it timed out, " + std::to_string(code) + ")";
    return Words(code);
}

std::string WhyTableDoesNotOpen(const std::string& file, const uint8_t* key) {
    if (std::string why = OpenFailure(file); !why.empty()) return why;
    return TableOpenFailure(file, ProbeOpen(file, key));
}

std::string DamageAndRepair(const std::string& table, const std::string& violation) {
    return "damaged (" + violation + "): run quor tbl reindex " + ShellQuote(table) + " while no other program has it open";
}

std::string WhyStationTableShut(const std::string& table) {
    const std::string inUse = "in use by another process";
    uint8_t key[8];
    if (!KnownFileKey(table, key)) return inUse;
    ReadOnlyMode readOnly;
    std::string why = WhyTableDoesNotOpen(table, key);
    if (why.empty()) {
        const tbl::check::Report r = tbl::check::CheckFile(table, key);
        // A writer's flag set: what the walk met may be a change half made.
        if (!r.violation.empty() && r.writer == 0) {
            why = DamageAndRepair(table, r.violation);
        }
    }
    std::memset(key, 0, sizeof key);
    return why.empty() ? inUse : why;
}

}  // namespace quor::tool
