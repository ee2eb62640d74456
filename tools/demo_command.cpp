// quor demo: the whole road in a fresh temporary folder, through the same
// commands an operator runs: a network with two stations, a signature made
// at one and checked at the other, a file encrypted for the second, its key
// renewed through a request and a certificate arriving by mail, an old
// message opened with the archived key, and each station's log.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "authority/authority.h"
#include "tools/commands.h"

namespace quor::tool {

namespace fs = std::filesystem;

namespace {

constexpr char kUserA[] = "DM000001";
constexpr char kUserB[] = "DM000002";

class Road {
public:
    Road(fs::path root, std::FILE* transcript) : root_(std::move(root)), transcript_(transcript) {}

    // A command's context of one station: its directory, the demo password,
    // its report going to the transcript.
    Common At(const fs::path& dir) const {
        Common c;
        c.dir = dir.string();
        c.quiet = true;
        c.out = transcript_;
        c.passwords.FromList({"demo password"});
        return c;
    }

    // One step: its line, and whether it did what it should.
    bool Step(const std::string& line, const std::function<bool()>& body) {
        ++steps_;
        std::fprintf(transcript_, "--- %s\n", line.c_str());
        bool ok = false;
        try {
            ok = body();
        } catch (const UsageError& e) {
            Fail(e.message, "quor demo");
        } catch (const Failure& e) {
            Fail(e.message, "quor demo");
        }
        std::printf("%s %2d. %s\n", ok ? "ok  " : "FAIL", steps_, line.c_str());
        std::fflush(stdout);
        failed_ += ok ? 0 : 1;
        return ok;
    }

    int steps() const { return steps_; }
    int failed() const { return failed_; }
    fs::path File(const char* name) const { return root_ / name; }

private:
    fs::path root_;
    std::FILE* transcript_;
    int steps_ = 0, failed_ = 0;
};

bool WriteText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

fs::path FreshFolder() {
    std::random_device rd;
    for (int i = 0; i < 100; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "quor-demo-%08x", rd());
        const fs::path p = fs::temp_directory_path() / name;
        std::error_code ec;
        if (fs::create_directory(p, ec)) return p;
    }
    return {};
}

void Walk(Road& road, const fs::path& net, const fs::path& stb) {
    const fs::path doc = road.File("contract.txt"), secret = road.File("secret.txt");
    const fs::path sealed = road.File("secret.q32"), opened = road.File("secret.out");
    const std::string secretText = "the meeting moves to Thursday, 10:00\n";
    WriteText(doc, "We agree to deliver 12 crates on 1 March.\n");
    WriteText(secret, secretText);

    const bool fresh = authority::kFreshParams;
    road.Step("network DM made in " + net.string() + (fresh ? " (fresh parameters)" : " (the fixed test parameters)") +
              ": authority and user " + kUserA, [&] {
        Common c = road.At(net);
        InitArgs a;
        a.dir = net.string();
        a.testParams = !fresh;
        a.users = {kUserA};
        return Init(c, a) == kOk;
    });
    road.Step("station " + stb.string() + " made from the authority's files: user " + kUserB, [&] {
        Common c = road.At(stb);
        InitArgs a;
        a.dir = stb.string();
        a.users = {kUserB};
        a.station = net.string();
        return Init(c, a) == kOk;
    });
    road.Step(std::string(kUserA) + " signs contract.txt: contract.txt.sig beside it", [&] {
        Common c = road.At(net);
        return Sign(c, doc.string(), "", "") == kOk;
    });
    road.Step(std::string("the second station verifies the signature: good, by ") + kUserA, [&] {
        Common c = road.At(stb);
        std::string signer;
        return Verify(c, doc.string(), "", "", &signer) == kOk && signer == kUserA;
    });
    road.Step("a changed copy of contract.txt fails the same check (exit status 1)", [&] {
        const fs::path changed = road.File("contract-changed.txt");
        WriteText(changed, "We agree to deliver 13 crates on 1 March.\n");
        Common c = road.At(stb);
        return Verify(c, changed.string(), doc.string() + ".sig", "") == kCheckFailed;
    });
    road.Step(std::string(kUserA) + " encrypts secret.txt for " + kUserB + ": secret.q32", [&] {
        Common c = road.At(net);
        return Encrypt(c, secret.string(), sealed.string(), {kUserB}) == kOk;
    });
    road.Step(std::string(kUserB) + " decrypts secret.q32 with the current key: from " + kUserA +
              ", signature good, the text is back", [&] {
        Common c = road.At(stb);
        Decrypted how;
        return Decrypt(c, sealed.string(), opened.string(), &how) == kOk && how.opened == 0 &&
               how.authenticated && how.sender == kUserA && ReadText(opened) == secretText;
    });
    std::string request, certFile;
    road.Step(std::string(kUserB) + " renews the key: a new key waits, its request goes to the authority", [&] {
        Common c = road.At(stb);
        return Renew(c, "", &request) == kOk && FileExists(request);
    });
    road.Step("the authority certifies the request: a certificate file for mail", [&] {
        Common c = road.At(net);
        const fs::path outbox = road.File("mail");
        fs::create_directory(outbox);
        return Certify(c, request, outbox.string(), 730, &certFile) == kOk && FileExists(certFile);
    });
    road.Step("the certificate arrives by mail at the second station: taken in, receipt written", [&] {
        Common c = road.At(stb);
        return Mail(c, {certFile}, "") == kOk;
    });
    road.Step(std::string(kUserB) + " loads the key file: the new key is in use, the old one archived", [&] {
        Common c = road.At(stb);
        Station station;
        uint8_t name[8];
        if (!OpenWithKey(c, &station, name, "keys")) return false;
        KeyInfo s0{}, s1{};
        const std::string keyFile = KeyFile(c, stb.string());
        Password pw;
        quor32_password(pw.data(), "demo password");
        if (QuorSecKeyInfo(keyFile.c_str(), pw.data(), &s0, &s1, nullptr, station.ctx()) != 0) return false;
        const uint32_t inUse = station.ctx()->loadedKeys[0].certNo;
        return inUse != 0 && (s0.certNo == 0 || s0.certNo == inUse) && (s1.certNo == 0 || s1.certNo == inUse);
    });
    road.Step("the old secret.q32 still opens, with the archived key (result 16), from " + std::string(kUserA), [&] {
        Common c = road.At(stb);
        Decrypted how;
        return Decrypt(c, sealed.string(), opened.string(), &how) == kOk && how.opened == 16 &&
               how.authenticated && how.sender == kUserA && ReadText(opened) == secretText;
    });
    for (const fs::path& dir : {net, stb}) {
        road.Step("the log of " + dir.filename().string() + " is shown and every record's digest holds", [&] {
            Common c = road.At(dir);
            c.out = stdout;
            return LogShow(c, {}, false) == kOk;
        });
    }
}

}  // namespace

int Demo(bool keep) {
    const auto start = std::chrono::steady_clock::now();
    const fs::path root = FreshFolder();
    if (root.empty()) return Fail("cannot make a temporary folder");
    const fs::path transcriptPath = root / "transcript.txt";
    std::FILE* transcript = std::fopen(transcriptPath.string().c_str(), "w");
    if (transcript == nullptr) return Fail("cannot write in " + root.string());
    std::printf("quor demo in %s (QUOR32 module version %d)\n", root.string().c_str(), QuorGetVer());
    Road road(root, transcript);
    Walk(road, root / "network", root / "station-b");
    std::fclose(transcript);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("demo: %d of %d steps did what they should, in %.1f s%s\n", road.steps() - road.failed(),
                road.steps(), seconds, road.failed() == 0 ? "" : " -- FAILED");
    std::error_code ec;
    if (keep || road.failed() != 0) {
        std::printf("the files and every command's report (transcript.txt) stay in %s\n", root.string().c_str());
    } else {
        fs::remove_all(root, ec);
    }
    return road.failed() == 0 ? kOk : kCheckFailed;
}

void AddDemoCommand(CLI::App& app, int* rc) {
    static bool keep = false;
    auto* demo = app.add_subcommand("demo", "the whole road in a temporary folder, narrated (exit 0 when all went well)");
    demo->add_flag("--keep", keep, "keep the folder and its transcript afterwards");
    demo->callback([rc] { *rc = Demo(keep); });
}

}  // namespace quor::tool
