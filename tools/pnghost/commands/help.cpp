// The help texts of pnghost and of each command, as --help and `pnghost help` print them.
// What the options do is options.cpp's and run_context.cpp's.
#include "pnghost/commands/help.h"

#include <cstring>

#include "pnghost/commands/options.h"
#include "pnghost/commands/run_context.h"
#include "pnghost/session/module.h"
#include "streams/streams.h"

namespace pnghost {

namespace {

const char kMainHelp[] =
    "pnghost: a command-line host for the PNG filter module (libpngfilter.so).\n"
    "It identifies a file from its signature and IHDR, loads the module with dlopen and drives\n"
    "it through its entry table: open, section start, reads, close.\n"
    "\n"
    "Usage: pnghost COMMAND [OPTIONS] ARGS...\n"
    "\n"
    "Commands:\n"
    "  info FILE [--json] [--chunks]  what the module and the chunks say about a PNG file\n"
    "  trace FILE                  every call the module makes, one line each, in order\n"
    "  convert IN OUT [--force]    write the image as .png, .pam, .ppm or .pgm, row by row\n"
    "  batch INPUTS...             inspect or convert many files on every core\n"
    "  view PATHS... [--port N]    a web page that shows the files, however large\n"
    "  help [COMMAND]              this text, or the text of one command\n"
    "\n"
    "Options for every command:\n"
    "  --module PATH         the module to load (default: libpngfilter.so beside pnghost,\n"
    "                        else in " PNGHOST_MODULE_DIR
    " from pnghost's folder)\n"
    "  --option ID=VALUE     a host option for the option set given at open (repeatable);\n"
    "                        --option 338781=1 makes section start end with a break\n"
    "  --inflate=zlib|isal   decompression back end of the platform streams\n"
    "  --xmp=range|import|off  how the module hands over an XMP packet: as a byte range,\n"
    "                        to the XMP importer, or not at all (default: import; convert: off)\n"
    "  --max-pixels N        refuse images of more pixels, checked from IHDR (default 1G)\n"
    "  --max-text BYTES      cap decompressed text of zTXt/iTXt (default 4M)\n"
    "  --max-xmp BYTES       cap an XMP packet (default 16M)\n"
    "  --max-inflated BYTES  cap decompressed image data (default 4G)\n"
    "  --inflate-cache BYTES  inflated data kept for the passes of an interlaced image,\n"
    "                        so none is inflated twice (default 64M; 0: none)\n"
    "  --threads N           threads inflating a large image's data (default: the CPUs this\n"
    "                        process may use; a batch shares them out among its files)\n"
    "  --strict              fail a damaged file instead of warning: a chunk CRC or the zlib\n"
    "                        checksum of the image data that fails, a file cut inside a chunk,\n"
    "                        image data shorter than its IHDR needs, and what a PNG reader\n"
    "                        refuses: a filter type beyond 4, a second IHDR, an unknown\n"
    "                        IHDR method, an unknown critical chunk or an invalid chunk type,\n"
    "                        a second PLTE, a bad PLTE length in a palette image, a palette\n"
    "                        image without a PLTE before its IDAT (what readers only warn of\n"
    "                        is a warning still)\n"
    "  Sizes take a K, M or G suffix (powers of 1024); 0 means no limit, except that text\n"
    "  is always capped (--max-text 0 is refused). A limit reached is an error naming its\n"
    "  flag (convert and trace only warn for --max-text: the image is whole).\n"
    "  --help, -h            this text; after a command, that command's\n"
    "  --version             pnghost's version, the module's and its build, the inflate back ends\n"
    "\n"
    "Options of one command (pnghost help COMMAND says more):\n"
    "  info:     --json (one JSON document), --chunks (every chunk with offset, length, CRC)\n"
    "  trace:    --rows-per-read N (stop each read after N rows)\n"
    "  convert:  --force, -f (overwrite OUT), --format png|pam|ppm|pgm, --level N (0 to 9),\n"
    "            --strip (no text, tIME or eXIf chunks)\n"
    "  batch:    --format, --level, --strip, --force as for convert; --out-dir DIR, --jobs N,\n"
    "            -j N (threads; default one per CPU this process may use), --report FILE\n"
    "            (JSON lines, - for standard output), --recursive, -r (descend into folders),\n"
    "            --resume (keep whole outputs of an interrupted run, rewrite the rest)\n"
    "  view:     --port N (default 8080; 0 any free port), --bind ADDR (default 127.0.0.1),\n"
    "            --allow-host NAME, --no-token, --follow-links, --max-memory BYTES\n"
    "\n"
    "FILE may be - for standard input. Exit status: 0 success, 1 failure (one line on\n"
    "stderr: \"pnghost: FILE: reason\"), 2 bad usage.\n";

const char kInfoHelp[] =
    "Usage: pnghost info FILE [--json] [--chunks] [OPTIONS]\n"
    "\n"
    "Shows what pnghost itself read from the IHDR (marked as the host's), then what the\n"
    "module reports: the open status and file-info words; from section start the image\n"
    "properties, the BitmapHeader, the palette and transparency palette sizes, every text\n"
    "property, the XMP properties or byte range, and any OutError; then how many rows a full\n"
    "read delivered and whether the data ended early. --json prints the same as one JSON\n"
    "document. --xmp defaults to import.\n"
    "A text property shows what the module's calls tell: UTF-8 characters mark an iTXt, with\n"
    "its language tag (Latin-1) apart and its translated keyword apart from its text where\n"
    "the calls show where one ends, else the two as one run, so labelled. Latin-1 text alone\n"
    "may be tEXt or zTXt text, or an iTXt's language tag with no translated keyword or text.\n"
    "pnghost's own walk of the chunks follows the identification: the standard ancillary\n"
    "chunks decoded (gAMA, cHRM, sRGB, iCCP, sBIT, bKGD, tIME, hIST, sPLT, pHYs, eXIf, oFFs,\n"
    "sCAL, pCAL, PLTE, tRNS and the text chunks' keywords), the image data's size against\n"
    "its rows (the compression ratio) and its zlib header (window, level). Data after IEND\n"
    "is a warning, a failure with --strict. --chunks lists every chunk in file order with\n"
    "its offset, length and CRC check (the JSON document always has the list, as png.chunks).\n"
    "--json prints one document for every input, a refused or failed one too, with its\n"
    "schema version, status (ok, ended_early, failed) and, on failure, error (the --strict\n"
    "reason included); a part the file never reached is left out, never null. batch\n"
    "--report lines follow the same schema: docs/pnghost-report.schema.json.\n";

const char kTraceHelp[] =
    "Usage: pnghost trace FILE [--rows-per-read N] [OPTIONS]\n"
    "\n"
    "Prints every entry call, every output routine call (with its arguments and, for\n"
    "OutBreak, the host's answer) and every derived-stream open and close, one line each,\n"
    "in the order they happen. Scan lines show their length and first bytes in hex;\n"
    "OutChars shows its units as text and in hex. --rows-per-read N makes the host stop\n"
    "each read after N rows (default: all rows in one read).\n";

const char kConvertHelp[] =
    "Usage: pnghost convert IN OUT [--force] [--format png|pam|ppm|pgm] [--level N] [--strip]\n"
    "                       [OPTIONS]\n"
    "\n"
    "Reads the image through the module and writes each row as it arrives, by OUT's\n"
    "extension:\n"
    "  .png  PNG of the image's own kind: a palette image stays a palette image (with its\n"
    "        transparency), grey stays grey (1, 4 or 8 bits); otherwise 8-bit grey+alpha,\n"
    "        RGB or RGBA, as the image needs\n"
    "  .pam  PAM, with TUPLTYPE RGB_ALPHA / GRAYSCALE_ALPHA when there is any alpha\n"
    "  .ppm  binary PPM (colour)    .pgm  binary PGM (grey); both drop alpha\n"
    "The palette, transparency palette, transparent colour or grey and the alpha plane are\n"
    "applied. IN may be - (standard input); OUT may be - (standard output, then --format,\n"
    "default png). An existing OUT is kept unless --force is given. A file whose image data\n"
    "ends early is written as far as it goes (remaining rows transparent or black), with a\n"
    "warning on stderr. A file OUT appears only once it is whole; a write failure (a full\n"
    "disk, a closed pipe) is an error and leaves nothing behind.\n"
    "A PNG keeps the input's iCCP, sRGB, gAMA, cHRM, sBIT and pHYs chunks as stored (sBIT\n"
    "restated for the output's channels), so it looks as the input does, and its tEXt, zTXt,\n"
    "iTXt, tIME and eXIf chunks; a chunk whose CRC fails is left out, with a warning. PAM,\n"
    "PPM and PGM have no place for them: a warning says which were left out. The module\n"
    "hands over 8 bits per sample, so a 16-bit input is written as 8-bit, with a warning.\n"
    "\n"
    "--strip     leave out the text, tIME and eXIf chunks (the colour chunks are kept).\n"
    "--no-fsync  put OUT in place without waiting for it to reach the disk (faster; a crash\n"
    "            of the machine may then leave it empty). OUT is written as OUT.pnghost-PID-\n"
    "            XXXXXX and renamed once whole; SIGINT, SIGTERM and SIGHUP remove it (exit\n"
    "            128 + the signal), and such files of a killed run are removed by the next.\n"
    "--level N   PNG compression, 0 (none, fastest) to 9 (smallest, slowest), with libpng's\n"
    "            own row filters. Without it, each image is written the faster of two ways\n"
    "            that gives the smaller file, tried on its first rows: photographs with\n"
    "            every row Paeth-filtered and zlib's fastest search (level 1, run-length\n"
    "            matches: 3 to 10 times faster than level 6, and no larger there); drawings,\n"
    "            screenshots and palette images unfiltered at level 6, which that search\n"
    "            cannot match. zlib does both: ISA-L's and libdeflate's fast levels\n"
    "            (measured) reach neither the second's size nor, for libdeflate, a row at a\n"
    "            time.\n";

const char kBatchHelp[] =
    "Usage: pnghost batch [INPUTS...] [--format FMT --out-dir DIR] [--jobs N] [--report FILE]\n"
    "                     [--recursive] [--level N] [--strip] [--resume] [OPTIONS]\n"
    "\n"
    "Inspects (reads every row of) or, with --format, converts many files at once, one\n"
    "filter instance per thread. INPUTS are files, folders (their *.png files; --recursive\n"
    "descends) and glob patterns; with no INPUTS, or with -, a list of paths is read from\n"
    "standard input, one per line. Converted files go to --out-dir (default: beside each\n"
    "input) as NAME.FMT; existing ones are kept unless --force; --level and --strip as for\n"
    "convert, which also says which chunks a converted file keeps, and --no-fsync too.\n"
    "--resume finishes an interrupted run: an output that is whole (a PNG ending in an\n"
    "IEND chunk with its CRC; a PAM, PPM or PGM as long as its header says) is kept and its\n"
    "input only inspected, and reported as converted; any other output is rewritten.\n"
    "Larger files are started first, so that no big file is left to run alone at the end.\n"
    "--report writes one JSON line per file (status, dimensions, errors, time) as it ends,\n"
    "in input order; - means standard output; a write error on it ends the run. A progress\n"
    "line is shown on a terminal, plain lines otherwise, and a summary at the end.\n"
    "Exit status 1 when any file failed.\n";

const char kViewHelp[] =
    "Usage: pnghost view PATHS... [--port N] [--bind ADDR] [OPTIONS]\n"
    "\n"
    "Serves a web page that shows the files named (a folder: its *.png files): a grid of\n"
    "thumbnails at /, and at /view/ID one image with zoom and pan and what the module\n"
    "reported about it. It listens on 127.0.0.1 (--bind to change it) at port 8080 (--port 0:\n"
    "any free port), prints the page's URL as the first line of standard output, and serves\n"
    "until interrupted. Each file is read once through the module, which keeps positions on\n"
    "the way; a part of the image at full resolution is read back from the nearest one, so\n"
    "an image of any height is shown in bounded memory. The same JSON API serves scripts:\n"
    "  GET /api/files                     the files: id, name, bytes, width, height, status\n"
    "  GET /api/files/ID                  one of them\n"
    "  GET /api/files/ID/info             the document info --json prints\n"
    "  GET /api/files/ID/overview         PNG, at most 1024 px on its longer side\n"
    "  GET /api/files/ID/thumbnail        PNG, at most 256 px\n"
    "  GET /api/files/ID/tile?x=&y=&w=&h= PNG (RGBA, 8-bit) of a region, at most 4096 x 4096\n"
    "  GET /api/files/ID/trace            the call trace of open and section start\n"
    "  GET /iiif/3/ID/info.json           IIIF Image API 3.0 (and ID/REGION/SIZE/ROT/Q.FMT)\n"
    "  GET /dzi/ID.dzi                    Deep Zoom (and ID_files/LEVEL/COL_ROW.jpg)\n"
    "Errors are JSON {\"error\": \"...\"}: 400 bad parameters, 403 no access token,\n"
    "404 no such file or path, 405 not GET or HEAD, 413/414/431 request too large, 416 a\n"
    "range outside the answer, 421 a Host that is not this server, 422 a file that cannot be\n"
    "read or would need more memory than the viewer's budget.\n"
    "Only requests whose Host is the address bound, localhost or a name given with\n"
    "--allow-host NAME are answered (a page of another site cannot read the files). Bound to\n"
    "an address beyond this machine, every request needs the random access token that the\n"
    "printed URL carries, unless --no-token. Links in a folder that lead out of it are not\n"
    "followed unless --follow-links.\n"
    "--allow-origin ORIGIN (repeatable, or *) lets pages of that origin (a IIIF viewer\n"
    "elsewhere) read the IIIF and Deep Zoom answers, which then declare level 2.\n"
    "What the server holds stays within --max-memory BYTES (default 256M): a quarter of it\n"
    "for the rows of one file, so a file whose rows would need more is refused (422) with\n"
    "the figures; --max-text defaults to 4M here, and a trace is cut at that size.\n";

}  // namespace

bool IsHelpTopic(const std::string& topic) {
    for (const char* t : {"info", "trace", "convert", "batch", "view"}) {
        if (topic == t) return true;
    }
    return false;
}

std::string Counted(uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

int PrintVersion(const Options& options) {
    std::printf("pnghost %s\n", PNGHOST_VERSION);
    using platform::InflateBackend;
    const bool isal = platform::InflateBackendAvailable(InflateBackend::Isal);
    // Without --inflate, one input's image data below kZlibImageDataBytes is inflated by zlib.
    std::printf("inflate: zlib%s\n",
                isal ? "; ISA-L, the default for image data of 104 KiB or more (--inflate)"
                       "; libdeflate for short image data, inflated whole"
                     : " (ISA-L not available in this build)");
    std::fflush(stdout);
    std::string error;
    std::unique_ptr<Module> module = LoadModule(options, &error);
    if (!module) return Fail("module", error);
    // Items 8 and 9: the build date (12 bytes) and time (9 bytes), each ending in a zero byte.
    char date[16] = {}, time[16] = {};
    module->GetInfo(date, 8);
    module->GetInfo(time, 9);
    date[sizeof date - 1] = time[sizeof time - 1] = 0;
    std::printf("module: %s, entry table version %u, built %s %s\n", module->path().c_str(),
                kEntryTableVersion, date, time);
    return kExitOk;
}

void PrintHelp(FILE* out, const std::string& command) {
    if (command == "info") {
        std::fputs(kInfoHelp, out);
    } else if (command == "trace") {
        std::fputs(kTraceHelp, out);
    } else if (command == "convert") {
        std::fputs(kConvertHelp, out);
    } else if (command == "batch") {
        std::fputs(kBatchHelp, out);
    } else if (command == "view") {
        std::fputs(kViewHelp, out);
    } else {
        std::fputs(kMainHelp, out);
        return;
    }
    std::fputs("\nThe options for every command are in pnghost --help.\n", out);
}

}  // namespace pnghost
