// The record-database engine beside SQLite on the same data: 100,000
// records of 200 bytes with three keys (a unique number; a duplicates key
// over a 16-byte text; a date and a number), inserted one call each, looked
// up by each key and scanned in key order; then 10,000 of them updated,
// deleted and inserted again, each found by the number. The engine runs with the lock
// protocol and in local mode, with the minimum cache and with 1 MiB. SQLite
// gets the same page-cache size in each configuration (PRAGMA cache_size)
// and runs in autocommit with prepared statements and equivalent indexes,
// twice: with journal_mode=OFF and synchronous=OFF (the engine's durability
// class: no journal, no flush; side "ref") and in WAL mode with
// synchronous=NORMAL (what a user would pick) with the number under a
// secondary index (side "ref_wal") and as INTEGER PRIMARY KEY (side
// "ref_wal_intkey"). Against the engine's local mode SQLite holds its file
// with locking_mode=EXCLUSIVE, set before anything reads the schema.
//
// With QUOR_BENCH_MARKS set in the environment every timed stretch of the
// writes, lookups and scans is framed by two marks, each one failing access() of a
// path that names the case (and at the end the number of calls), so that
// bench/count_syscalls.sh can trace the program and give the system calls
// per call of each row.
#include <lmdb.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "include/quor32.h"

namespace {

constexpr uint32_t kRecords = 100000;
constexpr uint16_t kLen = 200;
constexpr uint32_t kLookups = 20000;
constexpr uint32_t kAllLookups = kRecords;

// Record layout: 0..3 number (unique), 4..19 text (duplicates, 2000
// distinct values), 20..21 date, 22..25 number again (the date key),
// 26..199 payload.
struct Row {
    uint32_t number;
    char text[16];
    uint16_t date;
    uint8_t bytes[kLen];
};

std::vector<Row> MakeRows() {
    std::vector<Row> rows(kRecords);
    std::mt19937 rng(7);
    std::vector<uint32_t> numbers(kRecords);
    for (uint32_t i = 0; i < kRecords; ++i) numbers[i] = i * 7 + 1;
    std::shuffle(numbers.begin(), numbers.end(), rng);
    for (uint32_t i = 0; i < kRecords; ++i) {
        Row& r = rows[i];
        r.number = numbers[i];
        std::snprintf(r.text, sizeof r.text, "client-%08u", unsigned(rng() % 2000));
        r.date = uint16_t(((20 + rng() % 10) << 9) | ((1 + rng() % 12) << 5) | (1 + rng() % 28));
        std::memset(r.bytes, 0, kLen);
        std::memcpy(r.bytes, &r.number, 4);
        std::memcpy(r.bytes + 4, r.text, 16);
        std::memcpy(r.bytes + 20, &r.date, 2);
        std::memcpy(r.bytes + 22, &r.number, 4);
        for (int k = 26; k < kLen; ++k) r.bytes[k] = uint8_t(rng());
    }
    return rows;
}

// A mark for bench/count_syscalls.sh: one system call naming the case. The
// program stops itself at its first mark, so that the tracer comes in after
// the inserts that build the tables.
void Mark(const std::string& name, const std::string& what) {
    static const bool on = std::getenv("QUOR_BENCH_MARKS") != nullptr;
    static bool stopped = false;
    if (!on) return;
    if (!stopped) {
        stopped = true;
        raise(SIGSTOP);
    }
    access(("/quor-mark/" + name + "/" + what).c_str(), F_OK);
}

// Frames one timed stretch of `calls` calls of case `name`.
struct Marked {
    const std::string& name;
    uint64_t calls;
    Marked(const std::string& n, uint64_t c) : name(n), calls(c) { Mark(name, "begin"); }
    ~Marked() { Mark(name, "end-" + std::to_string(calls)); }
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = MakeRows();
    return rows;
}

// Every record's number once, in a fixed random order: the lookups of
// every record.
const std::vector<uint32_t>& LookupOrder() {
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> v;
        for (const Row& r : Rows()) v.push_back(r.number);
        std::shuffle(v.begin(), v.end(), std::mt19937(11));
        return v;
    }();
    return order;
}

// Kept for the whole run (the report at exit removes it).
const std::string& Dir() {
    static const std::string* dir = [] {
        std::string p = (std::filesystem::temp_directory_path() / "quor-bench-XXXXXX").string();
        return new std::string(mkdtemp(p.data()));
    }();
    return *dir;
}

// --- the engine ---------------------------------------------------------------

TblDef EngineDef() {
    TblDef d{};
    d.recordLength = kLen;
    d.keyCount = 3;
    d.keys[0] = {1, 0, {{0, 4, 1}}};
    d.keys[1] = {1, 1, {{4, 16, 0}}};
    d.keys[2] = {2, 0, {{20, 2, 1}, {22, 4, 1}}};
    return d;
}

struct Engine {
    std::unique_ptr<uint8_t[]> cache;
    TblStatus st{};
    TblHandle h{};
    std::string path;
    bool open = false;

    void Start(uint32_t cacheBytes, bool local) {
        cache.reset(new uint8_t[cacheBytes]);
        tblSetBuf(cache.get(), cacheBytes);
        tblSetLocal(local ? 1 : 0);
        tblStart(&st);
    }
    void Create(const std::string& name) {
        path = Dir() + "/" + name;
        tblErase(path.c_str());
        TblDef d = EngineDef();
        tblCreate(&d, path.c_str(), nullptr, &st);
        open = tblOpen(&h, path.c_str(), nullptr, &st) == 0;
    }
    void Stop() {
        tblStop(&st);
        open = false;
    }
};

// --- SQLite ---------------------------------------------------------------------

struct Sql {
    sqlite3* db = nullptr;
    sqlite3_stmt* insert = nullptr;
    sqlite3_stmt* byNumber = nullptr;
    sqlite3_stmt* byText = nullptr;
    sqlite3_stmt* byDate = nullptr;
    sqlite3_stmt* scan = nullptr;
    sqlite3_stmt* update = nullptr;
    sqlite3_stmt* remove = nullptr;

    void Exec(const char* sql) { sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }
    sqlite3_stmt* Prepare(const char* sql) {
        sqlite3_stmt* s = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &s, nullptr);
        return s;
    }
    // cacheBytes: the engine's cache in the same configuration; wal: WAL
    // with synchronous=NORMAL, else no journal and no flush; intKey: the
    // number as INTEGER PRIMARY KEY, else under a secondary index;
    // exclusive: locking_mode=EXCLUSIVE, the first statement, so that no
    // schema read takes and drops a lock before it applies.
    void Create(const std::string& name, uint32_t cacheBytes, bool wal, bool intKey, bool exclusive) {
        std::string path = Dir() + "/" + name;
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
        sqlite3_open(path.c_str(), &db);
        if (exclusive) Exec("PRAGMA locking_mode=EXCLUSIVE");
        const std::string cache = "PRAGMA cache_size=-" + std::to_string((cacheBytes + 1023) / 1024);
        Exec(cache.c_str());
        Exec(wal ? "PRAGMA journal_mode=WAL" : "PRAGMA journal_mode=OFF");
        Exec(wal ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=OFF");
        if (intKey) {
            Exec("CREATE TABLE t(number INTEGER PRIMARY KEY, text BLOB, date INTEGER, record BLOB)");
        } else {
            Exec("CREATE TABLE t(number INTEGER, text BLOB, date INTEGER, record BLOB)");
            Exec("CREATE UNIQUE INDEX t_number ON t(number)");
        }
        Exec("CREATE INDEX t_text ON t(text)");
        Exec("CREATE UNIQUE INDEX t_date ON t(date, number)");
        insert = Prepare("INSERT INTO t VALUES(?,?,?,?)");
        byNumber = Prepare("SELECT record FROM t WHERE number=?");
        byText = Prepare("SELECT record FROM t WHERE text=? LIMIT 1");
        byDate = Prepare("SELECT record FROM t WHERE date=? AND number=?");
        scan = Prepare("SELECT record FROM t ORDER BY number");
        update = Prepare("UPDATE t SET record=? WHERE number=?");
        remove = Prepare("DELETE FROM t WHERE number=?");
    }
    void Close() {
        for (sqlite3_stmt* s : {insert, byNumber, byText, byDate, scan, update, remove}) sqlite3_finalize(s);
        sqlite3_close(db);
        db = nullptr;
    }
    // Runs a bound one-row query; copies the record out as the engine does.
    bool One(sqlite3_stmt* s, uint8_t* out) {
        bool found = sqlite3_step(s) == SQLITE_ROW;
        if (found) std::memcpy(out, sqlite3_column_blob(s, 0), kLen);
        sqlite3_reset(s);
        return found;
    }
};

// --- LMDB -----------------------------------------------------------------------

struct Lmdb {
    MDB_env* env = nullptr;
    MDB_dbi dbi = 0;
    MDB_txn* read = nullptr;     // reset between uses, renewed for each
    MDB_cursor* cursor = nullptr;

    // Builds the database on first use (not timed: called before a case's
    // loop); false when LMDB refuses.
    bool Ready() {
        if (env != nullptr) return read != nullptr;
        const std::string path = Dir() + "/bench.lmdb";
        MDB_txn* txn = nullptr;
        if (mdb_env_create(&env) || mdb_env_set_mapsize(env, size_t{256} << 20) ||
            mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOSYNC, 0644) ||
            mdb_txn_begin(env, nullptr, 0, &txn) || mdb_dbi_open(txn, nullptr, MDB_INTEGERKEY, &dbi))
            return false;
        for (const Row& r : Rows()) {
            unsigned int number = r.number;
            MDB_val k{sizeof number, &number};
            MDB_val v{kLen, const_cast<uint8_t*>(r.bytes)};
            if (mdb_put(txn, dbi, &k, &v, 0)) {
                mdb_txn_abort(txn);
                return false;
            }
        }
        if (mdb_txn_commit(txn) || mdb_txn_begin(env, nullptr, MDB_RDONLY, &read)) return false;
        if (mdb_cursor_open(read, dbi, &cursor)) return false;
        mdb_txn_reset(read);
        return true;
    }
    void Close() {
        if (cursor) mdb_cursor_close(cursor);
        if (read) mdb_txn_abort(read);
        if (env) mdb_env_close(env);
        env = nullptr;
        read = nullptr;
        cursor = nullptr;
    }
};
Lmdb g_lmdb;

// --- one configuration: lock mode and cache size ------------------------------

struct Config {
    const char* name;
    uint32_t cacheBytes;
    bool local;
};

Engine g_engine;
// The reference sides: journal off, WAL, WAL with the number as the row id.
struct Side {
    const char* suffix;
    bool wal;
    bool intKey;
};
constexpr Side kSides[] = {{"/ref", false, false}, {"/ref_wal", true, false}, {"/ref_wal_intkey", true, true}};
constexpr int kSideCount = 3;
Sql g_sql[kSideCount];

void InsertQuor(benchmark::State& state, const Config& c) {
    for (auto _ : state) {
        state.PauseTiming();
        g_engine.Stop();
        g_engine.Start(c.cacheBytes, c.local);
        g_engine.Create(std::string("bench-") + c.name + ".tbl");
        state.ResumeTiming();
        for (const Row& r : Rows())
            if (tblInsert(&g_engine.h, r.bytes, &g_engine.st)) state.SkipWithError("tblInsert failed");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void InsertRef(benchmark::State& state, const Config& c, int side) {
    Sql& sql = g_sql[side];
    for (auto _ : state) {
        state.PauseTiming();
        if (sql.db) sql.Close();
        sql.Create(std::string("bench-") + c.name + "-" + std::to_string(side) + ".sqlite", c.cacheBytes,
                   kSides[side].wal, kSides[side].intKey, c.local);
        state.ResumeTiming();
        for (const Row& r : Rows()) {
            sqlite3_bind_int64(sql.insert, 1, r.number);
            sqlite3_bind_blob(sql.insert, 2, r.text, 16, SQLITE_STATIC);
            sqlite3_bind_int(sql.insert, 3, r.date);
            sqlite3_bind_blob(sql.insert, 4, r.bytes, kLen, SQLITE_STATIC);
            if (sqlite3_step(sql.insert) != SQLITE_DONE) state.SkipWithError("sqlite insert failed");
            sqlite3_reset(sql.insert);
        }
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// Lookups by key k of records in a fixed random order.
void LookupQuor(benchmark::State& state, const std::string& name, int k) {
    uint8_t out[kLen], value[26];
    std::mt19937 rng(k);
    for (auto _ : state) {
        Marked marked(name, kLookups);
        for (uint32_t i = 0; i < kLookups; ++i) {
            const Row& r = Rows()[rng() % kRecords];
            int32_t rc;
            if (k == 0) rc = tblGetEq(&g_engine.h, out, r.bytes, 0, &g_engine.st);
            else if (k == 1) {
                std::memcpy(value, r.text, 16);
                rc = tblGetEq(&g_engine.h, out, value, 1, &g_engine.st);
            } else rc = tblGetEq(&g_engine.h, out, r.bytes + 20, 2, &g_engine.st);
            if (rc) state.SkipWithError("tblGetEq failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

void LookupRef(benchmark::State& state, const std::string& name, int k, int side) {
    Sql& sql = g_sql[side];
    uint8_t out[kLen];
    std::mt19937 rng(k);
    for (auto _ : state) {
        Marked marked(name, kLookups);
        for (uint32_t i = 0; i < kLookups; ++i) {
            const Row& r = Rows()[rng() % kRecords];
            sqlite3_stmt* s;
            if (k == 0) {
                s = sql.byNumber;
                sqlite3_bind_int64(s, 1, r.number);
            } else if (k == 1) {
                s = sql.byText;
                sqlite3_bind_blob(s, 1, r.text, 16, SQLITE_STATIC);
            } else {
                s = sql.byDate;
                sqlite3_bind_int(s, 1, r.date);
                sqlite3_bind_int64(s, 2, r.number);
            }
            if (!sql.One(s, out)) state.SkipWithError("sqlite lookup failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kLookups);
}

// Every record once by the number, in random order.
void LookupAllQuor(benchmark::State& state, const std::string& name) {
    uint8_t out[kLen], value[4];
    for (auto _ : state) {
        Marked marked(name, kAllLookups);
        for (uint32_t number : LookupOrder()) {
            std::memcpy(value, &number, 4);
            if (tblGetEq(&g_engine.h, out, value, 0, &g_engine.st)) state.SkipWithError("tblGetEq failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kAllLookups);
}

void LookupAllLmdb(benchmark::State& state, const std::string& name) {
    if (!g_lmdb.Ready()) {
        state.SkipWithError("LMDB refused the database");
        return;
    }
    uint8_t out[kLen];
    for (auto _ : state) {
        Marked marked(name, kAllLookups);
        for (uint32_t number : LookupOrder()) {
            unsigned int key = number;
            MDB_val k{sizeof key, &key};
            MDB_val v{};
            mdb_txn_renew(g_lmdb.read);
            const int rc = mdb_get(g_lmdb.read, g_lmdb.dbi, &k, &v);
            if (rc == 0) std::memcpy(out, v.mv_data, kLen);
            mdb_txn_reset(g_lmdb.read);
            if (rc != 0) state.SkipWithError("mdb_get failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kAllLookups);
}

void ScanLmdb(benchmark::State& state, const std::string& name) {
    if (!g_lmdb.Ready()) {
        state.SkipWithError("LMDB refused the database");
        return;
    }
    uint8_t out[kLen];
    for (auto _ : state) {
        Marked marked(name, kRecords);
        uint32_t n = 0;
        mdb_txn_renew(g_lmdb.read);
        mdb_cursor_renew(g_lmdb.read, g_lmdb.cursor);
        MDB_val k{}, v{};
        for (int rc = mdb_cursor_get(g_lmdb.cursor, &k, &v, MDB_FIRST); rc == 0;
             rc = mdb_cursor_get(g_lmdb.cursor, &k, &v, MDB_NEXT)) {
            std::memcpy(out, v.mv_data, kLen);
            ++n;
        }
        mdb_txn_reset(g_lmdb.read);
        if (n != kRecords) state.SkipWithError("LMDB scan missed records");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void ScanQuor(benchmark::State& state, const std::string& name) {
    uint8_t out[kLen];
    for (auto _ : state) {
        Marked marked(name, kRecords);
        uint32_t n = 0;
        for (int32_t rc = tblGetFst(&g_engine.h, out, 0, &g_engine.st); rc == 0;
             rc = tblGetNext(&g_engine.h, out, &g_engine.st))
            ++n;
        if (n != kRecords) state.SkipWithError("scan missed records");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

void ScanRef(benchmark::State& state, const std::string& name, int side) {
    Sql& sql = g_sql[side];
    uint8_t out[kLen];
    for (auto _ : state) {
        Marked marked(name, kRecords);
        uint32_t n = 0;
        while (sqlite3_step(sql.scan) == SQLITE_ROW) {
            std::memcpy(out, sqlite3_column_blob(sql.scan, 0), kLen);
            ++n;
        }
        sqlite3_reset(sql.scan);
        if (n != kRecords) state.SkipWithError("sqlite scan missed records");
    }
    state.SetItemsProcessed(state.iterations() * kRecords);
}

// --- the write rows: updates, deletes and inserts on the built table ---------
//
// kWrites records in a fixed random order: each update finds its record by
// the number and rewrites its payload (the keys stay); each delete finds it
// and removes it; each insert puts a deleted one back. Deletes and inserts
// undo each other outside the timed stretch, so every iteration and the
// lookups and scans that follow meet the same 100,000 records.
constexpr uint32_t kWrites = 10000;

const std::vector<uint32_t>& WriteOrder() {
    static const std::vector<uint32_t> order = [] {
        std::vector<uint32_t> o(kRecords);
        for (uint32_t i = 0; i < kRecords; ++i) o[i] = i;
        std::shuffle(o.begin(), o.end(), std::mt19937(11));
        o.resize(kWrites);
        return o;
    }();
    return order;
}

// The payload of an update: the record with its last byte flipped on each pass.
void Updated(const Row& r, uint8_t pass, uint8_t* out) {
    std::memcpy(out, r.bytes, kLen);
    out[kLen - 1] = uint8_t(r.bytes[kLen - 1] ^ pass);
}

bool QuorDeleteAll() {
    uint8_t out[kLen];
    for (uint32_t i : WriteOrder()) {
        const Row& r = Rows()[i];
        if (tblGetEq(&g_engine.h, out, r.bytes, 0, &g_engine.st) || tblDelete(&g_engine.h, &g_engine.st)) return false;
    }
    return true;
}

bool QuorInsertAll() {
    for (uint32_t i : WriteOrder())
        if (tblInsert(&g_engine.h, Rows()[i].bytes, &g_engine.st)) return false;
    return true;
}

bool SqlStep(sqlite3_stmt* s) {
    const bool done = sqlite3_step(s) == SQLITE_DONE;
    sqlite3_reset(s);
    return done;
}

bool SqlDeleteAll(Sql& sql) {
    for (uint32_t i : WriteOrder()) {
        sqlite3_bind_int64(sql.remove, 1, Rows()[i].number);
        if (!SqlStep(sql.remove)) return false;
    }
    return true;
}

bool SqlInsertAll(Sql& sql) {
    for (uint32_t i : WriteOrder()) {
        const Row& r = Rows()[i];
        sqlite3_bind_int64(sql.insert, 1, r.number);
        sqlite3_bind_blob(sql.insert, 2, r.text, 16, SQLITE_STATIC);
        sqlite3_bind_int(sql.insert, 3, r.date);
        sqlite3_bind_blob(sql.insert, 4, r.bytes, kLen, SQLITE_STATIC);
        if (!SqlStep(sql.insert)) return false;
    }
    return true;
}

void UpdateQuor(benchmark::State& state, const std::string& name) {
    uint8_t out[kLen], record[kLen];
    uint8_t pass = 0;
    for (auto _ : state) {
        Marked marked(name, kWrites);
        ++pass;
        for (uint32_t i : WriteOrder()) {
            const Row& r = Rows()[i];
            Updated(r, pass, record);
            if (tblGetEq(&g_engine.h, out, r.bytes, 0, &g_engine.st) || tblUpdate(&g_engine.h, record, &g_engine.st))
                state.SkipWithError("tblUpdate failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kWrites);
}

void UpdateRef(benchmark::State& state, const std::string& name, int side) {
    Sql& sql = g_sql[side];
    uint8_t record[kLen];
    uint8_t pass = 0;
    for (auto _ : state) {
        Marked marked(name, kWrites);
        ++pass;
        for (uint32_t i : WriteOrder()) {
            const Row& r = Rows()[i];
            Updated(r, pass, record);
            sqlite3_bind_blob(sql.update, 1, record, kLen, SQLITE_TRANSIENT);
            sqlite3_bind_int64(sql.update, 2, r.number);
            if (!SqlStep(sql.update)) state.SkipWithError("sqlite update failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kWrites);
}

// deleting: the timed stretch deletes and the inserts put the records back
// untimed; else the other way round.
void DeleteInsertQuor(benchmark::State& state, const std::string& name, bool deleting) {
    for (auto _ : state) {
        if (!deleting) {
            state.PauseTiming();
            if (!QuorDeleteAll()) state.SkipWithError("tblDelete failed");
            state.ResumeTiming();
        }
        {
            Marked marked(name, kWrites);
            if (!(deleting ? QuorDeleteAll() : QuorInsertAll())) state.SkipWithError("engine write failed");
        }
        if (deleting) {
            state.PauseTiming();
            if (!QuorInsertAll()) state.SkipWithError("tblInsert failed");
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kWrites);
}

void DeleteInsertRef(benchmark::State& state, const std::string& name, int side, bool deleting) {
    Sql& sql = g_sql[side];
    for (auto _ : state) {
        if (!deleting) {
            state.PauseTiming();
            if (!SqlDeleteAll(sql)) state.SkipWithError("sqlite delete failed");
            state.ResumeTiming();
        }
        {
            Marked marked(name, kWrites);
            if (!(deleting ? SqlDeleteAll(sql) : SqlInsertAll(sql))) state.SkipWithError("sqlite write failed");
        }
        if (deleting) {
            state.PauseTiming();
            if (!SqlInsertAll(sql)) state.SkipWithError("sqlite insert failed");
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kWrites);
}

// The rows of updates, deletes and inserts of one configuration.
template <typename Reg>
void RegisterWrites(const std::string& base, Reg reg) {
    const std::string update = base + "/update_10k";
    reg(update + "/quor", [n = update + "/quor"](benchmark::State& s) { UpdateQuor(s, n); });
    for (int w = 0; w < kSideCount; ++w) {
        const std::string n = update + kSides[w].suffix;
        reg(n, [w, n](benchmark::State& s) { UpdateRef(s, n, w); });
    }
    for (bool deleting : {true, false}) {
        const std::string row = base + (deleting ? "/delete_10k" : "/insert_10k_into_90k");
        reg(row + "/quor", [n = row + "/quor", deleting](benchmark::State& s) { DeleteInsertQuor(s, n, deleting); });
        for (int w = 0; w < kSideCount; ++w) {
            const std::string n = row + kSides[w].suffix;
            reg(n, [w, n, deleting](benchmark::State& s) { DeleteInsertRef(s, n, w, deleting); });
        }
    }
}

const Config kConfigs[] = {
    {"locks_min_cache", 13416, false},
    {"locks_1MiB", 1 << 20, false},
    {"local_min_cache", 13416, true},
    {"local_1MiB", 1 << 20, true},
};

// Registered in this order: each configuration builds its tables in the
// insert cases and the lookups and scans run on them.
struct Registrar {
    Registrar() {
        for (const Config& c : kConfigs) {
            std::string base = c.name;
            auto reg = [](const std::string& name, auto fn) {
                return benchmark::RegisterBenchmark(name.c_str(), fn);
            };
            reg(base + "/insert_100k/quor", [c](benchmark::State& s) { InsertQuor(s, c); });
            for (int w = 0; w < kSideCount; ++w)
                reg(base + "/insert_100k" + kSides[w].suffix, [c, w](benchmark::State& s) { InsertRef(s, c, w); });
            RegisterWrites(base, reg);
            const char* keys[] = {"number", "text_dup", "date_number"};
            for (int k = 0; k < 3; ++k) {
                const std::string row = base + "/lookup_20k_" + keys[k];
                reg(row + "/quor", [k, n = row + "/quor"](benchmark::State& s) { LookupQuor(s, n, k); });
                for (int w = 0; w < kSideCount; ++w) {
                    const std::string n = row + kSides[w].suffix;
                    reg(n, [k, w, n](benchmark::State& s) { LookupRef(s, n, k, w); });
                }
            }
            const std::string all = base + "/lookup_100k_number";
            reg(all + "/quor", [n = all + "/quor"](benchmark::State& s) { LookupAllQuor(s, n); });
            reg(all + "/ref_lmdb", [n = all + "/ref_lmdb"](benchmark::State& s) { LookupAllLmdb(s, n); });
            const std::string scan = base + "/scan_100k";
            reg(scan + "/quor", [n = scan + "/quor"](benchmark::State& s) { ScanQuor(s, n); });
            reg(scan + "/ref_lmdb", [n = scan + "/ref_lmdb"](benchmark::State& s) { ScanLmdb(s, n); });
            for (int w = 0; w < kSideCount; ++w) {
                const std::string n = scan + kSides[w].suffix;
                reg(n, [w, n](benchmark::State& s) { ScanRef(s, n, w); });
            }
        }
    }
} g_registrar;

// Printed when the program ends, after the ratio table.
struct PeakMemory {
    ~PeakMemory() {
        g_engine.Stop();
        g_lmdb.Close();
        for (Sql& sql : g_sql)
            if (sql.db) sql.Close();
        std::error_code ec;
        std::filesystem::remove_all(Dir(), ec);
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        std::printf("peak memory of the process (ru_maxrss): %ld KiB\n", ru.ru_maxrss);
    }
} g_peak;

}  // namespace

QUOR_BENCH_MAIN()
