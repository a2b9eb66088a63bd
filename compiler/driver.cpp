/*
 * Runs one compile from the command line to the finished files. Configuration lines and
 * command-line words go into one linked queue, and HewmapMain takes them off in order, storing
 * options in global settings until it meets the map name. That name yields the game directory, the
 * map path and the base of the output names. Then the map is either compiled in full, or, with
 * -onlyents, read again so that its entities replace those in an existing .bsp. Loading has to
 * come before the numbering of submodels and light styles, and both come before compiling or
 * saving.
 */
#include "compiler/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/threads.h"
#include "compiler/compile.h"
#include "compiler/emit.h"
#include "compiler/mapfile.h"
#include "compiler/settings.h"

char source_name[1024];
// Absolute path of the map source; .map is added when the argument has no extension, while
// source_name drops the extension.
char map_path[1024];

namespace {

// A record lives from PushArgument until NextArgument moves past it or ReadConfigFile drops it.
struct ArgumentRecord {
    ArgumentRecord* next;
    char* text;  // never freed: handed-out texts stay valid for the whole run
};

ArgumentRecord* queue_head;
// Meaningful only while queue_head is set; NextArgument clears it when the queue runs out.
ArgumentRecord* queue_tail;
// False while queue_head is the argument handed out last. That record stays queued until the next
// call, which is how ReadConfigFile knows where to insert its lines.
bool head_not_handed_out = true;
int config_files_read;

const char kFullUsage[] =
    "usage: hewmap [options] mapfile\n\n"
    "    -badnormal #          -micro #\t\t         -nowater\n"
    "    -block # #            -moddir <path>        -noweld\n"
    "    -blocks # # # #       -nocsg                -oldbounds\n"
    "    -chop #               -nodetail             -oldentlimit\n"
    "    -choplight #          -nofill               -onlyents\n"
    "    (-draw removed)       -nomerge              (-threads disabled)\n"
    "    -gamedir <path>       -noshare              -tmpout\n"
    "    -help                 -nosubdiv             -v\n"
    "    -format_tk            -noopt                -verbosebrushes\n"
    "    -fulldetail           -noorigfix            -verboseentities\n"
    "    -glview               -noprune              \n"
    "    -leaktest             -notjunc              \n";

const char kShortUsage[] = "usage: hewmap [options] mapfile\n\n    hewmap -help for full help\n";

bool help_given;

// The -help option just sets help_given, so the full text appears when the run ends here, as
// "hewmap -help" does for want of a map name. Otherwise the short text goes out through
// FatalError.
[[noreturn]] void UsageError() {
    if (help_given) {
        std::fputs(kFullUsage, stdout);
        std::fflush(stdout);
        std::exit(1);
    }
    FatalError("%s", kShortUsage);
}

// An option value that is missing at the end of the arguments is a usage error:
// silently reading 0 would compile with a setting nobody asked for.
const char* OptionValue() {
    const char* value = NextArgument();
    if (!value)
        UsageError();
    return value;
}

void PrintBanner() {
    std::printf("----------- hewmap -----------\n");
    std::printf("Map compiler for Vorlak II levels\n");
    std::printf("Brush BSP in blocks, CSG, portals, flood fill and areas\n");
    std::printf("Faces with T-junction welding and a portal file for vis\n");
    std::printf("Written by the hewmap team\n");
    std::printf("Revision 1.14\n");
    std::printf("-----------------------------\n");
}

// A trailing separator is added to a directory given on the command line.
void EndWithSeparator(char* path) {
    int length = (int)std::strlen(path);
    // The limit of 1022 leaves room for the separator and the terminating zero, so path must point
    // to a buffer of at least 1024 bytes.
    if (length >= 2 && length <= 1022 && path[length - 1] != '\\' && path[length - 1] != '/') {
        path[length] = '/';
        path[length + 1] = 0;
    }
}

void PrintChop(const char* name, float value) { std::printf("%s = %f\n", name, value); }

// Holds value within low to high and prints the result: for -chop, 2000 becomes 1024 and 100
// becomes 240. Text that is no number reads as 0 through atof and so ends at low.
float ClampChop(const char* name, float value, float low, float high) {
    if (value < low) {
        value = low;
        std::printf("%s clamped to min of %i\n", name, (int)low);
    }
    if (value > high) {
        value = high;
        std::printf("%s clamped to max of %i\n", name, (int)high);
    }
    PrintChop(name, value);
    return value;
}

}  // namespace

void PushArgument(const char* text) {
    // calloc leaves next null, which ends the list; ReadConfigFile relies on that when it looks
    // for the last record.
    ArgumentRecord* record = (ArgumentRecord*)std::calloc(1, sizeof(ArgumentRecord));
    if (!record)
        FatalError("out of memory for the argument queue");
    // The queue needs its own copy, because ReadConfigFile passes a buffer that it overwrites with
    // the next line.
    record->text = DuplicateString(text);
    if (!queue_head) {
        queue_head = record;
        head_not_handed_out = true;
    } else {
        queue_tail->next = record;
    }
    queue_tail = record;
}

void PushArguments(int count, char** texts) {
    for (int i = 0; i < count; i++)
        PushArgument(texts[i]);
}

// Frees the record handed out by the previous call, then returns the new head without removing it.
// With A and B queued, the first call returns A, the second frees A and returns B, the third frees
// B and returns null. Further calls keep returning null until something is pushed.
const char* NextArgument() {
    if (!head_not_handed_out && queue_head) {
        ArgumentRecord* old = queue_head;
        queue_head = old->next;
        std::free(old);
    }
    head_not_handed_out = false;
    if (!queue_head) {
        queue_tail = nullptr;
        return nullptr;
    }
    return queue_head->text;
}

// Puts the lines of name.cfg in front of the arguments still to come. If "+low" is followed by
// "map" and low.cfg holds -v and -nocsg, the next arguments are -v, -nocsg, map. A file that can't
// be opened leaves the queue as it was.
void ReadConfigFile(const char* name, bool complain) {
    char file_name[128];
    CopyBounded(file_name, sizeof(file_name), name);
    AppendBounded(file_name, sizeof(file_name), ".cfg");

    FILE* f = std::fopen(file_name, "r");
    if (!f) {
        if (complain)
            std::fprintf(stderr, "Could not find configuration file %s.\n", file_name);
        return;
    }
    // Only files that were opened count, hewmap.cfg among them; the 65th stops the run.
    if (++config_files_read > MAX_CONFIG_FILES)
        FatalError("more than %i configuration files read; does %s include itself?", MAX_CONFIG_FILES,
                   file_name);

    // Detach what is still to come; the "+name" argument itself is dropped.
    ArgumentRecord* rest;
    if (head_not_handed_out) {
        rest = queue_head;
    } else {
        // The head is the "+name" argument already in use, so what remains starts behind it.
        // Freeing its record leaves its text intact.
        rest = queue_head ? queue_head->next : nullptr;
        if (queue_head)
            std::free(queue_head);
    }
    queue_head = queue_tail = nullptr;
    // The queue now starts afresh, so its first record must be returned by NextArgument rather
    // than skipped as already used.
    head_not_handed_out = true;

    char piece[256];
    while (std::fgets(piece, sizeof(piece), f)) {
        // Lines that start with a semicolon and empty lines add no argument.
        if (piece[0] == ';' || piece[0] == 0 || (piece[0] == '\n' && piece[1] == 0))
            continue;
        int length = (int)std::strlen(piece);
        if (piece[length - 1] == '\n')
            piece[length - 1] = 0;
        // A line becomes one argument, spaces included, so an option and its value belong on
        // separate lines: -chop, then 512.
        PushArgument(piece);
    }
    std::fclose(f);

    if (rest) {
        if (!queue_head) {
            queue_head = rest;
            // No line was added, so the remaining arguments become the queue again, and their
            // first one has not been handed out yet.
            head_not_handed_out = true;
        } else {
            queue_tail->next = rest;
        }
        ArgumentRecord* last = rest;
        while (last->next)
            last = last->next;
        // The tail must be the true last record, or a later PushArgument would cut off what
        // follows it.
        queue_tail = last;
    }
}

// Returns 0 when the run completes; usage errors leave through UsageError and do not come back
// here.
int HewmapMain(int argc, char** argv) {
    PrintBanner();
    // Read before the command line is queued, so an option given there is handled later and
    // overrides the same setting from hewmap.cfg.
    ReadConfigFile("hewmap", false);
    PushArguments(argc - 1, argv + 1);

    bool chop_given = false, choplight_given = false;
    char gamedir_option[1024] = "";
    const char* map_argument = nullptr;

    for (const char* arg = NextArgument(); arg; arg = NextArgument()) {
        if (!std::strcmp(arg, "-threads")) {
            // The value has to be taken off the queue even though numthreads is set again below;
            // left there, it would be read as the map name.
            numthreads = std::atoi(OptionValue());
            std::printf(" -threads is disabled\n");
        } else if (!std::strcmp(arg, "-origfix")) {
        } else if (!std::strcmp(arg, "-noorigfix")) {
            origfix = false;
            std::printf("origfix = false\n");
        } else if (!std::strcmp(arg, "-badnormal")) {
            badnormal = (float)std::atof(OptionValue());
            badnormal_check = true;
            std::printf("badnormal = %g\n", badnormal);
        } else if (!std::strcmp(arg, "-glview")) {
            glview = true;
            std::printf("glview = true\n");
        } else if (!std::strcmp(arg, "-gamedir")) {
            CopyBounded(gamedir_option, sizeof(gamedir_option), OptionValue());
            std::printf("-gamedir set to %s (game pak dir)\n", gamedir_option);
        } else if (!std::strcmp(arg, "-moddir")) {
            CopyBounded(moddir, sizeof(moddir), OptionValue());
            std::printf("-moddir set to %s (mod pak dir)\n", moddir);
        } else if (!std::strcmp(arg, "-help")) {
            help_given = true;
        } else if (!std::strcmp(arg, "-v")) {
            verbose = true;
            std::printf("verbose = true\n");
        } else if (!std::strcmp(arg, "-draw")) {
        } else if (!std::strcmp(arg, "-noweld")) {
            noweld = true;
            std::printf("noweld = true\n");
        } else if (!std::strcmp(arg, "-nocsg")) {
            nocsg = true;
            std::printf("nocsg = true\n");
        } else if (!std::strcmp(arg, "-noshare")) {
            noshare = true;
            std::printf("noshare = true\n");
        } else if (!std::strcmp(arg, "-notjunc")) {
            notjunc = true;
            std::printf("notjunc = true\n");
        } else if (!std::strcmp(arg, "-nowater")) {
            nowater = true;
            std::printf("nowater = true\n");
        } else if (!std::strcmp(arg, "-noopt")) {
            noopt = true;
            std::printf("noopt = true\n");
        } else if (!std::strcmp(arg, "-noprune")) {
            noprune = true;
            std::printf("noprune = true\n");
        } else if (!std::strcmp(arg, "-nofill")) {
            nofill = true;
            std::printf("nofill = true\n");
        } else if (!std::strcmp(arg, "-nomerge")) {
            nomerge = true;
            std::printf("nomerge = true\n");
        } else if (!std::strcmp(arg, "-nosubdiv")) {
            nosubdiv = true;
            std::printf("nosubdiv = true\n");
        } else if (!std::strcmp(arg, "-nodetail")) {
            nodetail = true;
            std::printf("nodetail = true\n");
        } else if (!std::strcmp(arg, "-fulldetail")) {
            fulldetail = true;
            std::printf("fulldetail = true\n");
        } else if (!std::strcmp(arg, "-onlyents")) {
            onlyents = true;
            std::printf("onlyents = true\n");
        } else if (!std::strcmp(arg, "-micro")) {
            microvolume = (float)std::atof(OptionValue());
            std::printf("microvolume = %f\n", microvolume);
        } else if (!std::strcmp(arg, "-leaktest")) {
            leaktest = true;
            std::printf("leaktest = true\n");
        } else if (!std::strcmp(arg, "-verboseentities") || !std::strcmp(arg, "-ve")) {
            verboseentities = true;
            std::printf("verboseentities = true\n");
        } else if (!std::strcmp(arg, "-verbosebrushes") || !std::strcmp(arg, "-vb")) {
            verbosebrushes = true;
            std::printf("verbosebrushes = true (every entity/brush will be listed)\n");
        } else if (!std::strcmp(arg, "-chop")) {
            subdivide_size = ClampChop("subdivide_size", (float)std::atof(OptionValue()), 240, 1024);
            chop_given = true;
        } else if (!std::strcmp(arg, "-choplight")) {
            sublight_size = ClampChop("sublight_size", (float)std::atof(OptionValue()), 32, 1024);
            choplight_given = true;
        } else if (!std::strcmp(arg, "-oldbounds") || !std::strcmp(arg, "-ob")) {
            // Bounds and block size change together: eight blocks of 1024, columns -4 to 3, span
            // exactly -4096 to 4096.
            max_bound = 4096;
            min_bound = -4096;
            block_size = 1024;
            std::printf("using old max bound coords of %i, %i and block size of %i\n", 4096, -4096, 1024);
        } else if (!std::strcmp(arg, "-oldentlimit")) {
            // Assignable in spite of its constant-like name; it has to be set before LoadMapFile
            // runs.
            MAX_MAP_ENTITIES = 2048;
            std::printf("using entity limit of %i\n", 2048);
        } else if (!std::strcmp(arg, "-format_tk")) {
            variant_format = true;
        } else if (!std::strcmp(arg, "-block")) {
            block_xl = std::atoi(OptionValue());
            block_yl = std::atoi(OptionValue());
            std::printf("block: %i,%i\n", block_xl, block_yl);
        } else if (!std::strcmp(arg, "-blocks")) {
            block_xl = std::atoi(OptionValue());
            block_yl = std::atoi(OptionValue());
            block_xh = std::atoi(OptionValue());
            block_yh = std::atoi(OptionValue());
            std::printf("blocks: %i,%i to %i,%i\n", block_xl, block_yl, block_xh, block_yh);
        } else if (!std::strcmp(arg, "-tmpout")) {
            CopyBounded(output_prefix, sizeof(output_prefix), "/tmp");
        } else if (arg[0] == '+') {
            // The lines of the file are the next arguments this loop sees, so they override
            // options to the left of the "+name" and yield to those on its right.
            ReadConfigFile(arg + 1, true);
        } else if (arg[0] == '-') {
            FatalError("Unknown option \"%s\"", arg);
        } else {
            // The pointer outlives its queue record, because argument texts are not freed. The
            // first word without - or + ends the options.
            map_argument = arg;
            break;
        }
    }

    // A size that was not given is printed too, so the log shows both sizes in use.
    if (!chop_given)
        PrintChop("subdivide_size", subdivide_size);
    if (!choplight_given)
        PrintChop("sublight_size", sublight_size);
    if (variant_format)
        std::printf("using Tenkura BSP format (%i)\n", 41);
    else
        std::printf("using Vorlak2 BSP format (%i)\n", 38);

    // The map name must be the last argument; NextArgument is asked only once a name was found.
    if (!map_argument || NextArgument())
        UsageError();

    double start = ClockSeconds();
    ChooseThreadCount();
    // Replaces whatever -threads or ChooseThreadCount stored.
    numthreads = 1;

    if (gamedir_option[0]) {
        EndWithSeparator(gamedir_option);
        CopyBounded(gamedir, sizeof(gamedir), gamedir_option);
    } else {
        SetQdirFromPath(map_argument);
    }
    std::printf("gamedir set to %s\n", gamedir);
    if (moddir[0]) {
        EndWithSeparator(moddir);
        std::printf("moddir set to %s\n", moddir);
    }

    CopyBounded(source_name, sizeof(source_name), AbsolutePath(map_argument));
    RemoveExtension(source_name);
    char name[1100];
    // Old .prt and .lin files go before the work starts, in both modes, so one found afterwards
    // comes from this run. A file that does not exist is no error, as the result of remove is
    // ignored.
    std::snprintf(name, sizeof(name), "%s.prt", source_name);
    std::remove(name);
    std::snprintf(name, sizeof(name), "%s.lin", source_name);
    std::remove(name);

    CopyBounded(map_path, sizeof(map_path), AbsolutePath(map_argument));
    AddExtensionIfNone(map_path, sizeof(map_path), ".map");

    if (!onlyents) {
        ReadPakDirectories();
        LoadMapFile(map_path);
        ReleasePakDirectories();
        NumberSubmodels();
        NumberLightStyles();
        CompileAllModels();
    } else {
        std::snprintf(name, sizeof(name), "%s.bsp", source_name);
        LoadBSPFile(name);
        // Entities are counted from zero again, whatever loading the .bsp left, so that the map's
        // entities get the numbers they have in a full compile.
        num_entities = 0;
        ReadPakDirectories();
        LoadMapFile(map_path);
        ReleasePakDirectories();
        // Model numbers come from entity order while the models in the .bsp stay as compiled, so
        // the map must still have the same brush entities in the same order.
        NumberSubmodels();
        NumberLightStyles();
        EntitiesToText();
        SaveBSPFile(name);
    }

    std::printf("%5.0f seconds elapsed\n", ClockSeconds() - start);
    std::fflush(stdout);
    return 0;
}
