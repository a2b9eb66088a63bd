/*
 * Runs one lighting job from command line to saved level. GlowbakeMain reads the options into the
 * shared settings variables, AdjustSettings then fills in those that depend on others, and only
 * after that are the game directory and level path worked out. The level is loaded into the global
 * level data, lit by LightWorld and written out again, so each stage relies on globals the earlier
 * ones left behind. Bad usage ends in FatalError, while the help and picture options return early
 * with status 0.
 */
#include "lighter/driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/bspfile.h"
#include "common/core.h"
#include "common/entities.h"
#include "common/pak.h"
#include "common/threads.h"
#include "lighter/facesample.h"
#include "lighter/lights.h"
#include "lighter/occlusion.h"
#include "lighter/reflectivity.h"
#include "lighter/settings.h"

namespace {

// Filled once by BuildUsageText, then shared by the help option, by options lacking a value and by
// the final argument check.
char usage_text[1024];

// Must run before option parsing, since the first argument may already need the text. The number
// of %s fields has to match the number of string pieces: a piece added without its field would not
// be printed.
void BuildUsageText() {
    FormatBounded(usage_text, sizeof(usage_text), "%s%s%s%s%s%s%s", "----- Usage -----\n",
                  "GLOWBAKE.EXE  [-?|help] [-v] [-dump] [-threads num] [-glview] [-nopvs] [-extra]\n",
                  " [-bounce num] [-nobmodlight] [-nocurve] [-nosplotchfix] [-nostopbleed]\n",
                  " [-chop num] [-choplight num] [-chopsky num] [-chopwarp num] [-chopcurve num]\n",
                  " [-scale num] [-direct num] [-entity num] [-onlybounce] [-nocolor|nocoloru]\n",
                  " [-ambient|ambienta|minlight|minlighta num] [-maxlight|maxlighta num]\n",
                  " [-nominlimit] [-gamedir path] [-moddir path]  BSPFILE.BSP\n");
}

void PrintBanner() {
    std::printf("----- Glowbake 2.02 by the glowbake team -----\n");
    std::printf("Radiosity lighter for Vorlak II and Tenkura levels\n");
    std::printf("\n");
    std::printf("----- Settings -----\n");
}

void PrintGlow() {
    std::printf("\n");
    std::printf("  ####   #        ###   #     #  \n");
    std::printf(" #    #  #       #   #  #     #  \n");
    std::printf(" #       #       #   #  #     #  \n");
    std::printf(" #  ###  #       #   #  #  #  #  \n");
    std::printf(" #    #  #       #   #  #  #  #  \n");
    std::printf(" #    #  #       #   #  # # # #  \n");
    std::printf("  ####   ######   ###    #   #   \n");
    std::printf("      glowbake: light that bounces\n");
    std::printf("\n");
}

// The count options of the quality settings size fixed scratch arrays, so a
// value outside their range stops the run instead of being cut silently.
int CountOption(const char* option, const char* text, int most) {
    // strtol leaves end at the first character it could not use. Empty text gives end == text, and
    // "4x" leaves end on the x, so both are refused. A number too big for long comes back as the
    // largest long and fails the test against most, which also keeps the final cast to int in
    // range.
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || v < 1 || v > most)
        FatalError("%s %s: give a whole number from 1 to %i", option, text, most);
    return static_cast<int>(v);
}

// The directory options may end in either separator; "/" is added otherwise.
void EndWithSeparator(char* path, int size) {
    // The length is tested first because an empty path has no last character to look at. An empty
    // path becomes "/", so a caller that treats empty as "not set" must test for that before
    // calling.
    int length = (int)std::strlen(path);
    if (length == 0 || (path[length - 1] != '\\' && path[length - 1] != '/'))
        AppendBounded(path, size, "/");
}

}  // namespace

// Zero in a dependent chop size means "not given". The cap on chop has to come before the defaults
// are copied from it: -chop 500 becomes 256, and choplight, chopsky and chopwarp then take 256,
// not 500. Sizes given explicitly are left as they are, even above 256.
void AdjustSettings() {
    if (maxlight > 255)
        maxlight = 255;
    if (chop > 256)
        chop = 256;
    if (choplight == 0)
        choplight = chop;
    if (chopsky == 0)
        chopsky = chop;
    if (chopwarp == 0)
        chopwarp = chop;
    // Curved surfaces default to patches of at most 32: chop 64 gives 32, chop 16 gives 16.
    if (chopcurve == 0)
        chopcurve = chop >= 32 ? 32 : chop;
}

int GlowbakeMain(int argc, char** argv) {
    AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = 0;
    // Empty marks the directory as not yet known; the fallbacks after the option loop test for
    // this.
    gamedir[0] = 0;
    CopyBounded(moddir, sizeof(moddir), "_");
    BuildUsageText();
    PrintBanner();

    // Shared with the lambda below by reference: value() moves i onto the option's value, and the
    // loop's own i++ then steps past it. With "-bounce 8 a.bsp", i goes from 1 to 2 inside value()
    // and to 3 for the next round.
    int i = 1;
    // An option whose value is missing is a usage error: the level name would
    // otherwise be read as the value.
    auto value = [&]() -> const char* {
        if (i + 1 >= argc)
            FatalError("%s", usage_text);
        return argv[++i];
    };
    for (; i < argc; i++) {
        const char* arg = argv[i];
        if (!std::strcmp(arg, "-?") || !std::strcmp(arg, "-help")) {
            std::printf("%s", usage_text);
            std::fflush(stdout);
            return 0;
        } else if (!std::strcmp(arg, "-glow")) {
            PrintGlow();
            std::fflush(stdout);
            return 0;
        } else if (!std::strcmp(arg, "-dump")) {
            dump = true;
            std::printf(" -dump enabled  (patch info dump)\n");
        } else if (!std::strcmp(arg, "-bounce")) {
            bounce = std::atoi(value());
            std::printf(" -bounce set to %d  (radiosity bounces)\n", bounce);
        } else if (!std::strcmp(arg, "-v")) {
            verbose = true;
            std::printf(" -verbose enabled  (more detailed output)\n");
        } else if (!std::strcmp(arg, "-l")) {
            verbose = true;
            logging = true;
            std::printf("-verbose enabled\n");
            std::printf("-logging enabled\n");
        } else if (!std::strcmp(arg, "-extra")) {
            // Makes GatherFaceLight run MAX_SAMPLE_PASSES shifted passes per face instead of one,
            // each with an equally smaller weight, so brightness stays level while the work grows.
            extra = true;
            std::printf(" -extra enabled  (extra quality light sampling)\n");
        } else if (!std::strcmp(arg, "-threads")) {
            numthreads = std::atoi(value());
            std::printf(" -threads set to %d  (multiple CPU processes)\n", numthreads);
        } else if (!std::strcmp(arg, "-chop")) {
            chop = (float)std::atof(value());
            std::printf(" -chop set to %.1f  (surface patch size)\n", chop);
        } else if (!std::strcmp(arg, "-chopsky")) {
            chopsky = (float)std::atof(value());
            std::printf(" -chopsky set to %.1f  (sky patch size)\n", chopsky);
        } else if (!std::strcmp(arg, "-chopwarp")) {
            chopwarp = (float)std::atof(value());
            std::printf(" -chopwarp set to %.1f  (warping patch size)\n", chopwarp);
        } else if (!std::strcmp(arg, "-choplight")) {
            choplight = (float)std::atof(value());
            std::printf(" -choplight set to %.1f  (normal light patch size)\n", choplight);
        } else if (!std::strcmp(arg, "-chopcurve")) {
            chopcurve = (float)std::atof(value());
            std::printf(" -chopcurve set to %.1f  (curve surface patch size)\n", chopcurve);
        } else if (!std::strcmp(arg, "-scale")) {
            scale = (float)std::atof(value());
            std::printf(" -scale set to %.4f  (lighting brightness scale)\n", scale);
        } else if (!std::strcmp(arg, "-direct")) {
            // Multiplies the current value instead of replacing it, so repeated options compound:
            // -direct 2 -direct 3 scales by 6. -entity works the same way, whereas the last -scale
            // wins.
            direct_scale *= (float)std::atof(value());
            std::printf(" -direct set to %.4f  (surface lighting brightness scale)\n", direct_scale);
        } else if (!std::strcmp(arg, "-entity")) {
            entity_scale *= (float)std::atof(value());
            std::printf(" -entity set to %.4f  (entity lighting brightness scale)\n", entity_scale);
        } else if (!std::strcmp(arg, "-glview")) {
            glview = true;
            std::printf(" -glview enabled  (?)\n");
        } else if (!std::strcmp(arg, "-nopvs")) {
            nopvs = true;
            std::printf(" -nopvs enabled  (stop pvs checking)\n");
        } else if (!std::strcmp(arg, "-nocolor")) {
            nocolor = 1;
            std::printf(" -nocolor enabled  (lighting converted to greyscale, RGB weighted)\n");
        } else if (!std::strcmp(arg, "-nocoloru")) {
            nocolor = 2;
            std::printf(" -nocoloru enabled  (lighting converted to greyscale, unweighted)\n");
        } else if (!std::strcmp(arg, "-ambient") || !std::strcmp(arg, "-minlight")) {
            // Given in units of 128: -ambient 0.5 stores 64, the same as -ambienta 64.
            float v = (float)std::atof(value()) * 128;
            AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = v;
            std::printf(" -ambienta set to %.1f  (global ambient brightness)\n", v);
        } else if (!std::strcmp(arg, "-ambienta") || !std::strcmp(arg, "-minlighta")) {
            float v = (float)std::atof(value());
            AmbientLevel[0] = AmbientLevel[1] = AmbientLevel[2] = v;
            std::printf(" -ambienta set to %.1f  (global ambient brightness)\n", v);
        } else if (!std::strcmp(arg, "-maxlight")) {
            // Also in units of 128. The announced value is not yet capped: -maxlight 2 prints
            // 256.0, and AdjustSettings later lowers it to 255.
            maxlight = (float)std::atof(value()) * 128;
            std::printf(" -maxlighta set to %.1f  (maximum lighting brightness)\n", maxlight);
        } else if (!std::strcmp(arg, "-maxlighta")) {
            maxlight = (float)std::atof(value());
            std::printf(" -maxlighta set to %.1f  (maximum lighting brightness)\n", maxlight);
        } else if (!std::strcmp(arg, "-radmin")) {
            radmin = (float)std::atof(value());
            std::printf(" -radmin set to %.4f  (radiosity minimum cutoff)\n", radmin);
        } else if (!std::strcmp(arg, "-nominlimit")) {
            minlimit = false;
            std::printf(" -nominlimit enabled  (antilights go darker than minlight)\n");
        } else if (!std::strcmp(arg, "-nobmodlight")) {
            bmodlight = false;
            std::printf(" -nobmodlight enabled  (brush model lighting disabled)\n");
        } else if (!std::strcmp(arg, "-nostopbleed")) {
            stopbleed = false;
            std::printf(" -nostopbleed enabled  (bleeding light correction disabled)\n");
        } else if (!std::strcmp(arg, "-nocurve")) {
            nocurve = true;
            std::printf(" -nocurve enabled  (phong shading disabled)\n");
        } else if (!std::strcmp(arg, "-nosplotchfix")) {
            splotchfix = false;
            std::printf(" -nosplotchfix enabled  (anti-splotch fix disabled for plain face lights)\n");
        } else if (!std::strcmp(arg, "-gamedir")) {
            // The path goes through "%s" so that a percent sign in it is not taken as a format.
            FormatBounded(gamedir, sizeof(gamedir), "%s", value());
            std::printf(" -gamedir set to %s  (game pak dir)\n", gamedir);
        } else if (!std::strcmp(arg, "-moddir")) {
            FormatBounded(moddir, sizeof(moddir), "%s", value());
            std::printf(" -moddir set to %s  (mod pak dir)\n", moddir);
        } else if (!std::strcmp(arg, "-onlybounce")) {
            onlybounce = true;
            std::printf(" -onlybounce enabled  (only bounced light saved)\n");
        } else if (!std::strcmp(arg, "-sunsamples")) {
            sunsamples = CountOption(arg, value(), MAX_SUN_DIRECTIONS);
            std::printf(" -sunsamples set to %d  (directions over a soft sun)\n", sunsamples);
        } else if (!std::strcmp(arg, "-occlusion")) {
            occlusion = true;
            std::printf(" -occlusion enabled  (ambient occlusion)\n");
        } else if (!std::strcmp(arg, "-occlusionrays")) {
            occlusionrays = CountOption(arg, value(), MAX_OCCLUSION_RAYS);
            std::printf(" -occlusionrays set to %d  (ambient occlusion rays)\n", occlusionrays);
        } else if (!std::strcmp(arg, "-samples")) {
            // The cost grows with the square: -samples 2 places four points per luxel, at offsets
            // -0.25 and 0.25 on each axis, and -extra repeats them in every pass.
            samples = CountOption(arg, value(), MAX_SUPERSAMPLES);
            std::printf(" -samples set to %d  (points per luxel side)\n", samples);
        } else if (!std::strcmp(arg, "-tmpin")) {
            // Put directly in front of the absolute level path with no separator added, so
            // /maps/a.bsp is read from /tmp/maps/a.bsp.
            CopyBounded(input_prefix, sizeof(input_prefix), "/tmp");
        } else if (!std::strcmp(arg, "-tmpout")) {
            CopyBounded(output_prefix, sizeof(output_prefix), "/tmp");
        } else {
            // The first word that is no known option ends the loop and is taken as the level name,
            // so options must come before it.
            break;
        }
    }

    // The log is named after the level, so it can be opened only once the loop has found that
    // argument. The i < argc test matters because the check for a missing level comes later.
    if (logging && i < argc) {
        char log_name[1024];
        CopyBounded(log_name, sizeof(log_name), AbsolutePath(argv[i]));
        RemoveExtension(log_name);
        AddExtensionIfNone(log_name, sizeof(log_name), ".rlg");
        OpenLogFile(log_name);
    }

    ChooseThreadCount();
    // Done after the whole loop so that the order of options does not matter: -choplight may stand
    // before or after -chop.
    AdjustSettings();

    // Exactly one argument must be left. "a.bsp -v" stops with i at 1 and argc at 3, and a missing
    // level leaves i equal to argc; both print the usage.
    if (i != argc - 1)
        FatalError("%s", usage_text);
    const char* level_argument = argv[i];

    double start = ClockSeconds();

    // The directory comes from -gamedir, then the GAMEDIR variable, then the level's own path;
    // each later source is tried only while gamedir is still empty.
    if (!gamedir[0]) {
        const char* env = std::getenv("GAMEDIR");
        if (env)
            CopyBounded(gamedir, sizeof(gamedir), env);
    }
    if (!gamedir[0])
        SetQdirFromPath(level_argument);
    if (!gamedir[0])
        FatalError("Could not get gamedir: set environment var GAMEDIR, or use -gamedir");
    // Must follow the empty test above, since an empty gamedir would turn into "/" here and pass
    // as set.
    EndWithSeparator(gamedir, sizeof(gamedir));
    EndWithSeparator(moddir, sizeof(moddir));

    CopyBounded(level_path, sizeof(level_path), AbsolutePath(level_argument));
    // Dropping any extension before adding .bsp lets the level be named with or without one.
    RemoveExtension(level_path);
    AddExtensionIfNone(level_path, sizeof(level_path), ".bsp");

    std::printf("----- Load BSP File -----\n");
    char name[1100];
    std::snprintf(name, sizeof(name), "%s%s", input_prefix, level_path);
    std::printf("reading %s\n", name);
    LoadBSPFile(name);
    // Meaningful only after loading. The format also steers the lighting: FaceIsSampled skips warp
    // faces unless variant_format is set.
    if (variant_format)
        std::printf("File has Tenkura BSP format (%i)\n", 41);
    else
        std::printf("File has Vorlak2 BSP format (%i)\n", 38);

    ParseAllEntities();
    ComputeTextureReflectivity();

    if (level_visibility_size == 0) {
        std::printf("no vis information, direct lighting only\n");
        // Overrides -bounce, even though that value was already announced. With zero bounces
        // SampleFaceLight collects no patch deposits, but still gathers direct light.
        bounce = 0;
    }

    std::printf("----- Light World -----\n");
    LightWorld();
    // Frees the blocks that the face_samples records point into, so it has to wait until
    // LightWorld has finished with them.
    ReleaseFaceSamples();

    std::printf("----- Save BSP File -----\n");
    // When input and output prefixes are the same, this is the path that was read, and the lit
    // level replaces it.
    std::snprintf(name, sizeof(name), "%s%s", output_prefix, level_path);
    std::printf("writing %s\n", name);
    SaveBSPFile(name);

    std::printf("----- Time -----\n");
    std::printf("%5.0f seconds elapsed\n", ClockSeconds() - start);
    if (logging)
        CloseLogFile();
    std::fflush(stdout);
    return 0;
}
