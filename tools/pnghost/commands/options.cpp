// Parsing the command line: positional arguments, then each option by the group it belongs to
// (switches, the module's, limits, output, the viewer's), every refusal one line.
#include "pnghost/commands/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pngfilter/pngfilter.h"
#include "pnghost/system/process.h"

namespace pnghost {

namespace {

bool ParseNumber32(const std::string& s, uint32_t* out) {
    if (s.empty()) return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX || s[0] == '-') return false;
    *out = uint32_t(v);
    return true;
}

// Options that take a value, and whether a bare "--name" form is allowed.
bool TakesValue(const std::string& name) {
    static const char* const kNames[] = {
        "--module",        "--option",   "--inflate",       "--xmp",
        "--max-pixels",    "--max-text", "--max-xmp",       "--max-inflated",
        "--inflate-cache", "--format",   "--rows-per-read", "--jobs",
        "--level",         "-j",         "--out-dir",       "--report",
        "--port",          "--bind",     "--allow-host",    "--max-memory",
        "--allow-origin",  "--threads"};
    for (const char* n : kNames) {
        if (name == n) return true;
    }
    return false;
}

// What an option group made of an option: not one of its own, taken, or refused (*error set).
enum class Taken { NotMine, Yes, Refused };

Taken Refuse(std::string* error, const std::string& reason) {
    *error = reason;
    return Taken::Refused;
}

Taken TakeSwitch(const std::string& name, Options* o) {
    struct Switch {
        const char* name;
        const char* shortName;
        bool Options::*field;
    };
    static const Switch kSwitches[] = {{"--help", "-h", &Options::help},
                                       {"--json", nullptr, &Options::json},
                                       {"--force", "-f", &Options::force},
                                       {"--strict", nullptr, &Options::strict},
                                       {"--strip", nullptr, &Options::strip},
                                       {"--recursive", "-r", &Options::recursive},
                                       {"--resume", nullptr, &Options::resume},
                                       {"--no-token", nullptr, &Options::noToken},
                                       {"--follow-links", nullptr, &Options::followLinks},
                                       {"--chunks", nullptr, &Options::chunks},
                                       {"--version", nullptr, &Options::version},
                                       {"--no-fsync", nullptr, &Options::noFsync}};
    for (const Switch& s : kSwitches) {
        if (name == s.name || (s.shortName && name == s.shortName)) {
            o->*s.field = true;
            return Taken::Yes;
        }
    }
    return Taken::NotMine;
}

// --module, --option, --inflate and --xmp: what the module is and is given.
Taken TakeModuleOption(const std::string& name, const std::string& value, Options* o,
                       std::string* error) {
    if (name == "--module") {
        o->modulePath = value;
    } else if (name == "--option") {
        size_t e = value.find('=');
        uint32_t id = 0, v = 0;
        if (e == std::string::npos || !ParseNumber32(value.substr(0, e), &id) ||
            !ParseNumber32(value.substr(e + 1), &v)) {
            return Refuse(error, "--option wants ID=VALUE (32-bit numbers), not '" + value + "'");
        }
        o->hostOptions.emplace_back(id, v);
    } else if (name == "--inflate") {
        if (value == "zlib") {
            o->inflate = platform::InflateBackend::Zlib;
        } else if (value == "isal") {
            o->inflate = platform::InflateBackend::Isal;
        } else {
            return Refuse(error, "--inflate wants zlib or isal, not '" + value + "'");
        }
        o->inflateGiven = true;
    } else if (name == "--xmp") {
        if (value == "range") {
            o->xmp = XmpMode::Range;
        } else if (value == "import") {
            o->xmp = XmpMode::Import;
        } else if (value == "off") {
            o->xmp = XmpMode::Off;
        } else {
            return Refuse(error, "--xmp wants range, import or off, not '" + value + "'");
        }
    } else {
        return Taken::NotMine;
    }
    return Taken::Yes;
}

// The sizes: --max-* and --inflate-cache.
Taken TakeLimit(const std::string& name, const std::string& value, Options* o, std::string* error) {
    struct Limit {
        const char* name;
        uint64_t platform::Limits::*field;
    };
    static const Limit kLimits[] = {{"--max-pixels", &platform::Limits::maxImagePixels},
                                    {"--max-text", &platform::Limits::maxTextBytes},
                                    {"--max-xmp", &platform::Limits::maxXmpBytes},
                                    {"--max-inflated", &platform::Limits::maxInflatedBytes},
                                    {"--inflate-cache", &platform::Limits::maxInflateCacheBytes}};
    for (const Limit& l : kLimits) {
        if (name != l.name) continue;
        uint64_t v = 0;
        if (!ParseSize(value, &v)) {
            return Refuse(error,
                          name + " wants a number (K, M, G suffixes allowed), not '" + value + "'");
        }
        // 0 is "none" for the other limits; for text it would let one small chunk inflate
        // without end, so it is refused.
        if (name == "--max-text" && v == 0) {
            return Refuse(error, "--max-text wants at least 1 byte: text is always capped");
        }
        o->limits.*l.field = v;
        if (name == "--max-text") o->maxTextGiven = true;
        return Taken::Yes;
    }
    return Taken::NotMine;
}

// What convert, trace and batch write, and how.
Taken TakeOutputOption(const std::string& name, const std::string& value, Options* o,
                       std::string* error) {
    uint32_t v = 0;
    if (name == "--format") {
        if (value != "png" && value != "pam" && value != "ppm" && value != "pgm") {
            return Refuse(error, "--format wants png, pam, ppm or pgm, not '" + value + "'");
        }
        o->format = value;
    } else if (name == "--rows-per-read") {
        if (!ParseNumber32(value, &o->rowsPerRead)) {
            return Refuse(error, "--rows-per-read wants a number, not '" + value + "'");
        }
    } else if (name == "--level") {
        if (!ParseNumber32(value, &v) || v > 9 || value.size() != 1) {
            return Refuse(error, "--level wants a number from 0 to 9, not '" + value + "'");
        }
        o->level = int(v);
    } else if (name == "--jobs" || name == "-j") {
        if (!ParseNumber32(value, &v) || v == 0 || v > 1024) {
            return Refuse(error, "--jobs wants a number from 1 to 1024, not '" + value + "'");
        }
        o->jobs = v;
    } else if (name == "--threads") {
        if (!ParseNumber32(value, &v) || v == 0 || v > 1024) {
            return Refuse(error, "--threads wants a number from 1 to 1024, not '" + value + "'");
        }
        o->threads = v;
    } else if (name == "--out-dir") {
        o->outDir = value;
    } else if (name == "--report") {
        o->report = value;
    } else {
        return Taken::NotMine;
    }
    return Taken::Yes;
}

Taken TakeViewOption(const std::string& name, const std::string& value, Options* o,
                     std::string* error) {
    if (name == "--port") {
        if (!ParseNumber32(value, &o->port) || o->port > 65535) {
            return Refuse(error, "--port wants a number from 0 to 65535, not '" + value + "'");
        }
    } else if (name == "--bind") {
        if (value.empty()) return Refuse(error, "--bind wants an address");
        o->bind = value;
    } else if (name == "--max-memory") {
        if (!ParseSize(value, &o->maxMemoryBytes)) {
            return Refuse(error, "--max-memory wants a number (K, M, G suffixes allowed), not '" +
                                     value + "'");
        }
    } else if (name == "--allow-host") {
        if (value.empty()) return Refuse(error, "--allow-host wants a host name");
        o->allowHosts.push_back(value);
    } else if (name == "--allow-origin") {
        if (value.empty()) return Refuse(error, "--allow-origin wants an origin, or *");
        o->allowOrigins.push_back(value);
    } else {
        return Taken::NotMine;
    }
    return Taken::Yes;
}

bool TakeOption(const std::string& name, const std::string& value, Options* o, std::string* error) {
    Taken taken = TakeSwitch(name, o);
    if (taken == Taken::NotMine) taken = TakeModuleOption(name, value, o, error);
    if (taken == Taken::NotMine) taken = TakeLimit(name, value, o, error);
    if (taken == Taken::NotMine) taken = TakeOutputOption(name, value, o, error);
    if (taken == Taken::NotMine) taken = TakeViewOption(name, value, o, error);
    if (taken == Taken::NotMine) *error = "unknown option " + name + " (see pnghost --help)";
    return taken == Taken::Yes;
}

}  // namespace

bool ParseSize(const std::string& text, uint64_t* value) {
    if (text.empty() || text[0] == '-') return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str()) return false;
    uint64_t scale = 1;
    std::string suffix(end);
    if (suffix == "K" || suffix == "k") {
        scale = uint64_t(1) << 10;
    } else if (suffix == "M" || suffix == "m") {
        scale = uint64_t(1) << 20;
    } else if (suffix == "G" || suffix == "g") {
        scale = uint64_t(1) << 30;
    } else if (!suffix.empty()) {
        return false;
    }
    if (v > UINT64_MAX / scale) return false;
    *value = v * scale;
    return true;
}

bool ParseArgs(int argc, char** argv, Options* o, std::string* error) {
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (optionsEnded || arg == "-" || arg.size() < 2 || arg[0] != '-') {
            if (o->command.empty()) {
                o->command = arg;
            } else {
                o->args.push_back(arg);
            }
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        // --name=value, --name value (for options that take one), or --name.
        std::string name = arg, value;
        bool hasValue = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            hasValue = true;
        }
        if (TakesValue(name) && !hasValue) {
            if (i + 1 >= argc) {
                *error = "option " + name + " needs a value";
                return false;
            }
            value = argv[++i];
        } else if (!TakesValue(name) && hasValue) {
            *error = "option " + name + " takes no value";
            return false;
        }
        if (!TakeOption(name, value, o, error)) return false;
    }
    return true;
}

uint32_t XmpOpenFlags(XmpMode mode, XmpMode fallback) {
    if (mode == XmpMode::Default) mode = fallback;
    switch (mode) {
        case XmpMode::Range:
            return FileInfoWantXmpRange;
        case XmpMode::Import:
            return FileInfoWantXmpImport;
        default:
            return 0;
    }
}

const char* XmpModeName(XmpMode mode) {
    switch (mode) {
        case XmpMode::Range:
            return "range";
        case XmpMode::Import:
            return "import";
        case XmpMode::Off:
            return "off";
        default:
            return "default";
    }
}

unsigned UsableCpus() { return sys::UsableCpus(); }

}  // namespace pnghost
