// The browser viewer (viewer/) and its server (tools/serve-viewer.sh): levels
// are lit, exported with levelgltf and opened in headless Chromium by
// tools/viewershot.mjs. The example's first frame from the player start is
// compared with lightshot's picture from the same camera; culled frames with
// unculled ones, from many places, against the rows hewvis wrote; the leak
// trail's pixels with its projection.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <png.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bspfile.h"
#include "common/entities.h"
#include "lighter/trace.h"
#include "tests/support/runprogram.h"
#include "tests/support/tempdir.h"
#include "tools/render.h"

namespace {

const std::string kBin = HEWMAP_BINARY_DIR;
const std::string kSource = HEWMAP_SOURCE_DIR;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Node runs the server and the browser driver; it is NODE or "node" on PATH.
std::string Node() {
    const char* node = std::getenv("NODE");
    return node && *node ? node : "node";
}

bool NodeFound() { return RunCommand("command -v " + Quoted(Node())).status == 0; }

// A screenshot or a picture of lightshot's, RGB rows top to bottom; an
// empty one (width 0) could not be read.
struct Rgb {
    int width = 0, height = 0;
    std::vector<unsigned char> bytes;
    const unsigned char* Pixel(int x, int y) const { return &bytes[(size_t(y) * width + x) * 3]; }
};

Rgb ReadPng(const std::string& path) {
    Rgb picture;
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return picture;
    }
    image.format = PNG_FORMAT_RGB;
    picture.bytes.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.bytes.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
        return picture;
    }
    picture.width = (int)image.width;
    picture.height = (int)image.height;
    return picture;
}

// What the game draws for a texture under a light: byte times byte.
Rgb Product(const Rgb& texture, const Rgb& light) {
    Rgb out = texture;
    for (size_t i = 0; i < out.bytes.size() && i < light.bytes.size(); i++)
        out.bytes[i] = (unsigned char)((texture.bytes[i] * light.bytes[i] + 127) / 255);
    return out;
}

// lightshot paints sky faces and faces without a lightmap in two marker
// colours that are no light at all; where they show, there is nothing to
// compare (the viewer draws those faces as the game does: textured, unlit).
std::vector<bool> LightshotMarkers(const Rgb& p) {
    const unsigned char kSky[3] = {110, 150, 220}, kUnlit[3] = {60, 40, 60};
    std::vector<bool> marked(size_t(p.width) * p.height);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++)
            marked[size_t(y) * p.width + x] =
                !std::memcmp(p.Pixel(x, y), kSky, 3) || !std::memcmp(p.Pixel(x, y), kUnlit, 3);
    return marked;
}

// A picture reduced to 160x90 greys (Rec. 601 luma), the size at which the
// viewer's and lightshot's pictures are compared: the one-pixel differences of
// two rasterisers average away. Each cell is the mean of its unmarked pixels,
// NaN when it has none.
constexpr int kSmallWidth = 160, kSmallHeight = 90;
using Greys = std::vector<double>;

Greys SmallGreys(const Rgb& p, const std::vector<bool>& marked) {
    Greys sums(kSmallWidth * kSmallHeight, 0), counts(kSmallWidth * kSmallHeight, 0);
    if (!p.width || p.width % kSmallWidth || p.height % kSmallHeight) {
        ADD_FAILURE() << "a picture of " << p.width << "x" << p.height << ", not a multiple of 160x90";
        return sums;
    }
    const int bx = p.width / kSmallWidth, by = p.height / kSmallHeight;
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            if (marked[size_t(y) * p.width + x])
                continue;
            const unsigned char* c = p.Pixel(x, y);
            int cell = (y / by) * kSmallWidth + x / bx;
            sums[cell] += 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
            counts[cell]++;
        }
    for (size_t i = 0; i < sums.size(); i++)
        sums[i] = counts[i] ? sums[i] / counts[i] : NAN;
    return sums;
}

// Mean absolute difference of two pictures reduced to greys, in grey levels
// 0 to 255, over the cells with pixels left unmarked.
double Difference(const Rgb& a, const Rgb& b, const std::vector<bool>& marked) {
    Greys ga = SmallGreys(a, marked), gb = SmallGreys(b, marked);
    double sum = 0;
    int cells = 0;
    for (size_t i = 0; i < ga.size(); i++)
        if (!std::isnan(ga[i])) {
            sum += std::fabs(ga[i] - gb[i]);
            cells++;
        }
    EXPECT_GT(cells, kSmallWidth * kSmallHeight / 2) << "the picture is mostly sky and unlit faces";
    return cells ? sum / cells : 0;
}

// A screenshot against a picture of lightshot's, where lightshot shows light.
double DifferenceFromLightshot(const Rgb& shot, const Rgb& lightshot) {
    return Difference(shot, lightshot, LightshotMarkers(lightshot));
}

// Two screenshots, everywhere.
double ShotDifference(const Rgb& a, const Rgb& b) {
    return Difference(a, b, std::vector<bool>(size_t(a.width) * a.height, false));
}

std::string FileText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RunStep(const std::string& command) {
    RunResult r = RunCommand(command);
    ASSERT_EQ(r.status, 0) << command << "\n" << r.out;
}

}  // namespace

namespace {

// A server started in the background, stopped with the test; `address` is
// the first line it prints after "viewer: ", or empty when it printed none.
struct ServerProcess {
    pid_t pid = -1;
    std::string address;
    int port = 0;
    explicit ServerProcess(const std::vector<std::string>& argv) {
        int out[2];
        if (pipe(out) != 0) {
            ADD_FAILURE() << "pipe: " << std::strerror(errno);
            return;
        }
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            std::vector<char*> args;
            for (const std::string& a : argv)
                args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(out[1]);
        FILE* in = fdopen(out[0], "r");
        char line[512];
        if (in && std::fgets(line, sizeof(line), in) && !std::strncmp(line, "viewer: ", 8)) {
            address = line + 8;
            address.erase(address.find_last_not_of("\r\n") + 1);
            std::sscanf(address.c_str(), "http://127.0.0.1:%d/", &port);
        }
        if (in)
            std::fclose(in);
    }
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

// The status of a request sent as written: a browser or client library
// would tidy ".." away before sending, so the server would never see it.
int RawRequestStatus(int port, const std::string& method, const std::string& target) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || connect(s, (sockaddr*)&a, sizeof(a)) != 0) {
        ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
        if (s >= 0)
            close(s);
        return -1;
    }
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    send(s, request.data(), request.size(), 0);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = recv(s, buffer, sizeof(buffer), 0)) > 0)
        reply.append(buffer, (size_t)n);
    close(s);
    int status = -1;
    std::sscanf(reply.c_str(), "HTTP/1.%*d %d", &status);
    return status;
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

TEST(ViewerServer, ServesItsFilesAndTheLevelAndNothingElse) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the viewer's server needs it";
    ScopedTempDir dir("hewmap-viewer-server");
    // A viewer folder with a link out of it, a secret beside it, the level elsewhere.
    const std::string viewer = dir.path + "/viewer", levels = dir.path + "/levels";
    std::filesystem::create_directories(viewer + "/lib");
    std::filesystem::create_directories(levels);
    WriteText(viewer + "/index.html", "<!doctype html>\n");
    WriteText(viewer + "/lib/module.js", "export {};\n");
    WriteText(dir.path + "/secret.txt", "secret\n");
    std::filesystem::create_directory_symlink(dir.path, viewer + "/outside");
    WriteText(levels + "/keep.glb", "glTF");
    ServerProcess server({Node(), kSource + "/tools/serve-viewer.mjs", viewer, levels + "/keep.glb", "0"});
    ASSERT_GT(server.port, 0) << "no address printed: \"" << server.address << "\"";
    EXPECT_EQ(server.address, "http://127.0.0.1:" + std::to_string(server.port) + "/?glb=keep.glb");

    struct Case {
        const char* method;
        const char* target;
        int status;
    };
    const Case kCases[] = {
        {"GET", "/", 200},
        {"GET", "/?glb=keep.glb", 200},
        {"GET", "/index.html", 200},
        {"HEAD", "/lib/module.js", 200},
        {"GET", "/keep.glb", 200},
        {"GET", "/lib/keep.glb", 404},
        {"GET", "/missing.js", 404},
        {"GET", "/lib", 404},
        {"GET", "/../secret.txt", 404},
        {"GET", "/lib/../../secret.txt", 404},
        {"GET", "/%2e%2e/secret.txt", 404},
        {"GET", "/..%2fsecret.txt", 404},
        {"GET", "/%2E%2E%2F%2E%2E%2Fetc%2Fpasswd", 404},
        {"GET", "/..\\secret.txt", 404},
        {"GET", "/lib/%5c..%5c..%5csecret.txt", 404},
        {"GET", "/./index.html", 404},
        {"GET", "/index.html%00.js", 404},
        {"GET", "/%zz", 404},
        {"GET", "//etc/passwd", 404},
        {"GET", "/outside/secret.txt", 404},
        {"GET", "http://127.0.0.1/../secret.txt", 404},
        {"POST", "/index.html", 405},
    };
    for (const Case& c : kCases)
        EXPECT_EQ(RawRequestStatus(server.port, c.method, c.target), c.status) << c.method << " " << c.target;
}

TEST(ViewerServer, ServesTheTrailAndPortalsBesideTheLevelOrNamed) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the viewer's server needs it";
    ScopedTempDir dir("hewmap-viewer-server");
    const std::string viewer = dir.path + "/viewer", levels = dir.path + "/levels", other = dir.path + "/other";
    for (const std::string& d : {viewer, levels, other})
        std::filesystem::create_directories(d);
    WriteText(viewer + "/index.html", "<!doctype html>\n");
    for (const char* name : {"keep.glb", "keep.lin", "keep.prt", "stray.lin"})
        WriteText(levels + "/" + name, "x\n");
    WriteText(other + "/named.prt", "PRT1\n");
    const std::string mjs = kSource + "/tools/serve-viewer.mjs";
    struct Case {
        const char* target;
        int status;
    };
    {
        ServerProcess server({Node(), mjs, viewer, levels + "/keep.glb", "0"});
        ASSERT_GT(server.port, 0) << "no address printed: \"" << server.address << "\"";
        EXPECT_EQ(server.address,
                  "http://127.0.0.1:" + std::to_string(server.port) + "/?glb=keep.glb&lin=keep.lin&prt=keep.prt");
        const Case kCases[] = {{"/keep.lin", 200},          {"/keep.prt", 200},        {"/stray.lin", 404},
                               {"/levels/keep.lin", 404},   {"/../levels/keep.lin", 404}, {"/named.prt", 404},
                               {"/keep.lin/", 404},         {"/%2e%2e/levels/keep.prt", 404}};
        for (const Case& c : kCases)
            EXPECT_EQ(RawRequestStatus(server.port, "GET", c.target), c.status) << c.target;
    }
    {
        // Through the shell script: a named portal file wins over the one beside.
        ServerProcess server({"bash", kSource + "/tools/serve-viewer.sh", levels + "/keep.glb", other + "/named.prt",
                              "0"});
        ASSERT_GT(server.port, 0) << "no address printed: \"" << server.address << "\"";
        EXPECT_EQ(server.address,
                  "http://127.0.0.1:" + std::to_string(server.port) + "/?glb=keep.glb&prt=named.prt&lin=keep.lin");
        const Case kCases[] = {{"/named.prt", 200}, {"/keep.prt", 404}, {"/keep.lin", 200}, {"/other/named.prt", 404}};
        for (const Case& c : kCases)
            EXPECT_EQ(RawRequestStatus(server.port, "GET", c.target), c.status) << c.target;
    }
    const std::string start = Quoted(Node()) + " " + Quoted(mjs) + " " + Quoted(viewer) + " " +
                              Quoted(levels + "/keep.glb") + " 0 ";
    const struct {
        std::string sides;
        const char* message;
    } kRefused[] = {
        {Quoted(levels + "/keep.glb"), "is not a .lin or .prt file"},
        {Quoted(levels + "/keep.lin") + " " + Quoted(levels + "/stray.lin"), "two .lin files named"},
        {Quoted(other + "/missing.lin"), "cannot read"},
        {Quoted(levels + "/keep.lin") + " " + Quoted(other + "/keep.lin"), "two .lin files named"},
    };
    for (const auto& c : kRefused) {
        RunResult r = RunCommand(start + c.sides);
        EXPECT_EQ(r.status, 1) << c.sides << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.sides << "\n" << r.out;
    }
}

TEST(ViewerServer, RefusesWhatItCannotServe) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the viewer's server needs it";
    ScopedTempDir dir("hewmap-viewer-server");
    WriteText(dir.path + "/level.txt", "not a level\n");
    WriteText(dir.path + "/level.glb", "glTF");
    const std::string server = Quoted(Node()) + " " + Quoted(kSource + "/tools/serve-viewer.mjs") + " ";
    struct Case {
        std::string arguments;
        const char* message;
    };
    const Case kCases[] = {
        {Quoted(dir.path + "/none") + " " + Quoted(dir.path + "/level.glb"), "no viewer folder"},
        {Quoted(dir.path) + " " + Quoted(dir.path + "/missing.glb"), "cannot read"},
        {Quoted(dir.path) + " " + Quoted(dir.path + "/level.txt"), "is not a .glb file"},
        {Quoted(dir.path) + " " + Quoted(dir.path + "/level.glb") + " 70000", "is not a port number"},
        {Quoted(dir.path), "usage"},
    };
    for (const Case& c : kCases) {
        RunResult r = RunCommand(server + c.arguments);
        EXPECT_EQ(r.status, 1) << c.arguments << "\n" << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.arguments << "\n" << r.out;
    }
    RunResult r = RunCommand("bash " + Quoted(kSource + "/tools/serve-viewer.sh"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("usage: tools/serve-viewer.sh level.glb [trail.lin] [portals.prt] [port]"), std::string::npos)
        << r.out;
}

namespace {

// The example lit and exported, lightshot's pictures of it and the viewer's
// screenshots, all below one directory that goes with the test.
struct ViewerShots {
    ScopedTempDir dir{"hewmap-viewer"};
    std::string game = dir.path + "/vorlak2/base";
    std::string level = game + "/maps/keep.bsp";
    std::string glb = dir.path + "/keep.glb";
    std::string shots = dir.path + "/viewer";

    std::string Lightshot(const std::string& options, const std::string& name) {
        std::string prefix = dir.path + "/" + name;
        RunStep(Quoted(kBin + "/tools/lightshot") + " -size 640 360 " + options + " -out " + Quoted(prefix) + " " +
            Quoted(level));
        return prefix + "_view.png";
    }
    std::string Shot(const char* name) const { return shots + "/" + name + ".png"; }
};

}  // namespace

TEST(Viewer, FirstFrameFromThePlayerStartMatchesLightshot) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ViewerShots v;
    // The example as examples/run.sh takes it, without the second format.
    const std::string kChain[] = {
        Quoted(kBin + "/tools/makegame") + " " + Quoted(v.dir.path) + " " +
            Quoted(kSource + "/examples/vorlak2/base/maps/keep.map"),
        "cd " + Quoted(v.game + "/maps") + " && " + Quoted(kBin + "/hewmap") + " keep.map",
        Quoted(kBin + "/tools/fullvis") + " " + Quoted(v.level),
        Quoted(kBin + "/glowbake") + " " + Quoted(v.level),
        Quoted(kBin + "/tools/levelgltf") + " -gamedir " + Quoted(v.game) + " " + Quoted(v.level) + " " +
            Quoted(v.glb),
    };
    for (const std::string& step : kChain)
        ASSERT_NO_FATAL_FAILURE(RunStep(step));
    RunResult shot = RunCommand(Quoted(Node()) + " " + Quoted(kSource + "/tools/viewershot.mjs") + " " +
                                Quoted(v.glb) + " " + Quoted(v.shots));
    ASSERT_EQ(shot.status, 0) << shot.out;

    // lightshot's light from the player start (its default camera) and,
    // for a clearly wrong picture, from the same eye turned around.
    LoadBSPFile(v.level.c_str());
    ParseAllEntities();
    Camera start = DefaultCamera();
    char turned[128];
    std::snprintf(turned, sizeof(turned), "-camera %g %g %g %g 0 90", start.eye.x, start.eye.y, start.eye.z,
                  start.yaw + 180);
    Rgb light = ReadPng(v.Lightshot("", "light"));
    Rgb behind = ReadPng(v.Lightshot(turned, "behind"));
    Rgb lit = ReadPng(v.Shot("lit")), texture = ReadPng(v.Shot("texture"));
    Rgb lightmap = ReadPng(v.Shot("lightmap")), slot1 = ReadPng(v.Shot("style1"));

    // Thresholds in grey levels, set from the example as measured here
    // (SwiftShader, three.js 0.188). The lightmap alone against lightshot's
    // light differs by 1.3 (edges of faces, bilinear filtering at atlas
    // borders); from the wrong camera by 58, against the unlit screenshot by
    // 31. Five leaves room for another rasteriser and stays far below both.
    const double kLightThreshold = 5;
    // lightshot tints each face by the lighter's reflectivity (the texture's
    // average rescaled to a brightest channel of 1), not by its texels: held
    // against that picture the lit screenshot differs by 19.7, more than
    // against the same picture turned around (16.5). So it is held against
    // the viewer's own unlit texels times lightshot's light: measured 3.6
    // (the translucent window blends with the room behind it, which lightshot
    // draws opaque); with the light turned around 21.
    const double kLitThreshold = 8;
    double light_error = DifferenceFromLightshot(lightmap, light);
    double lit_error = DifferenceFromLightshot(lit, Product(texture, light));
    std::printf("lightmap alone %.2f, lit %.2f from lightshot's light\n", light_error, lit_error);
    EXPECT_LT(light_error, kLightThreshold);
    EXPECT_LT(lit_error, kLitThreshold);
    EXPECT_GT(DifferenceFromLightshot(lightmap, behind), kLightThreshold);
    EXPECT_GT(DifferenceFromLightshot(texture, light), kLightThreshold);
    EXPECT_GT(DifferenceFromLightshot(lit, Product(texture, behind)), kLitThreshold);
    // The switches change the picture: the light-map off (measured 54 from
    // the lit one) and light style slot 1, which no face in view has, so all
    // but the full-bright sky goes dark (measured 20).
    EXPECT_GT(ShotDifference(lit, texture), kLitThreshold);
    EXPECT_GT(ShotDifference(lit, slot1), kLitThreshold);

    EXPECT_EQ(FileText(v.shots + "/panel.txt"), "keep\n" + std::to_string(num_level_faces) + " faces\n");
}

TEST(Viewer, BrokenLevelIsReportedByThePage) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-broken");
    // A file cut off after the binary glTF header.
    WriteText(dir.path + "/cut.glb", std::string("glTF\x02\0\0\0\x00\x10\0\0", 12));
    RunResult r = RunCommand(Quoted(Node()) + " " + Quoted(kSource + "/tools/viewershot.mjs") + " " +
                             Quoted(dir.path + "/cut.glb") + " " + Quoted(dir.path + "/shots"));
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.out.find("the viewer reports: cannot load cut.glb"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path + "/shots/lit.png"));
}

// ---- The debugging view: culling, the lock, the overlays, the start -------------

namespace {

using Json = nlohmann::json;

constexpr int kShotWidth = 640, kShotHeight = 360;
constexpr int kContentsSolid = 1;
// A culled frame may differ from the unculled one in this share of its
// pixels, by more than this many levels in a channel: coinciding faces drawn
// in another order, no more.
constexpr double kDifferingShare = 0.001;
constexpr int kLevelTolerance = 2;

// A level made by the designer's chain with hewvis's rows and exported beside
// its portal file, so the viewer's server serves that too.
struct BrowserLevel {
    std::string maps, name;
    std::string Path(const char* extension) const { return maps + "/" + name + extension; }
};

// "example" is The Keep with full visibility; a bench size is the generated
// grid with hewvis -fast, whose rows are still conservative: the full flow
// takes tens of seconds on the grids.
void MakeBrowserLevel(const std::string& root, const std::string& kind, BrowserLevel& level) {
    level = {root + "/vorlak2/base/maps", kind == "example" ? "keep" : kind};
    std::filesystem::create_directories(level.maps);
    const std::string cd = "cd " + Quoted(level.maps) + " && ";
    std::vector<std::string> chain;
    if (kind == "example")
        chain = {Quoted(kBin + "/tools/makegame") + " " + Quoted(root + "/") + " " +
                     Quoted(kSource + "/examples/vorlak2/base/maps/keep.map"),
                 cd + Quoted(kBin + "/hewmap") + " keep.map", cd + Quoted(kBin + "/hewvis") + " -threads 4 keep"};
    else
        chain = {cd + Quoted(kBin + "/bench/genmap") + " " + kind + " " + kind + ".map " +
                     Quoted(root + "/vorlak2/base/"),
                 cd + Quoted(kBin + "/hewmap") + " " + kind + ".map",
                 cd + Quoted(kBin + "/hewvis") + " -fast -threads 4 " + kind};
    chain.push_back(cd + Quoted(kBin + "/glowbake") + " -threads 4 " + level.name + ".bsp");
    chain.push_back(cd + Quoted(kBin + "/tools/levelgltf") + " " + level.name + ".bsp " + level.name + ".glb");
    for (const std::string& step : chain)
        ASSERT_NO_FATAL_FAILURE(RunStep(step));
}

// Runs steps in the viewer (tools/viewershot.mjs --script) and returns what
// each "save" step saved, by name.
Json RunViewerScript(const std::string& glb, const std::string& outdir, const Json& script) {
    std::filesystem::create_directories(outdir);
    const std::string file = outdir + "/steps.json";
    WriteText(file, script.dump());
    RunResult r = RunCommand(Quoted(Node()) + " " + Quoted(kSource + "/tools/viewershot.mjs") + " " + Quoted(glb) +
                             " " + Quoted(outdir) + " --script " + Quoted(file));
    EXPECT_EQ(r.status, 0) << r.out;
    Json saved = Json::object();
    for (const Json& step : script["steps"])
        if (step.contains("save")) {
            std::ifstream in(outdir + "/" + step["save"].get<std::string>() + ".json");
            saved[step["save"].get<std::string>()] = in ? Json::parse(in, nullptr, false) : Json();
        }
    return saved;
}

Json EyeJson(const Vector& p) { return Json::array({p.x, p.y, p.z}); }

std::string Place(const Vector& p) {
    char text[96];
    std::snprintf(text, sizeof(text), "(%.1f %.1f %.1f)", p.x, p.y, p.z);
    return text;
}

struct Sample {
    Vector eye;
    float yaw, pitch;
};

Json SamplesJson(const std::vector<Sample>& samples) {
    Json list = Json::array();
    for (const Sample& s : samples)
        list.push_back({{"eye", EyeJson(s.eye)}, {"yaw", s.yaw}, {"pitch", s.pitch}});
    return list;
}

// A fixed sequence, so a failing place is found again on the next run.
struct Sequence {
    uint32_t state;
    float Next() {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) / float(1 << 24);
    }
};

// Room the eye keeps from every solid, as a player would: the camera's near
// plane cuts what lies closer than about an inch, showing what is behind it.
constexpr float kClearance = 8;

bool ClearOfSolid(const Vector& p) {
    for (int dx = -1; dx <= 1; dx++)
        for (int dy = -1; dy <= 1; dy++)
            for (int dz = -1; dz <= 1; dz++)
                if (level_leafs[FindPointLeaf(p + Vector{dx * kClearance, dy * kClearance, dz * kClearance})]
                        .contents &
                    kContentsSolid)
                    return false;
    return true;
}

// A point inside leaf l by the level's own tree, clear of solid when clear
// is set, or false when a few tries in its bounds find none.
bool PointInLeaf(int l, Sequence& seq, Vector& point, bool clear = true) {
    const LevelLeaf& leaf = level_leafs[l];
    for (int attempt = 0; attempt < 16; attempt++) {
        float p[3];
        for (int k = 0; k < 3; k++)
            p[k] = leaf.mins[k] + 1 + seq.Next() * std::max(0, leaf.maxs[k] - leaf.mins[k] - 2);
        point = Vector{p[0], p[1], p[2]};
        if (FindPointLeaf(point) == l && (!clear || ClearOfSolid(point)))
            return true;
    }
    return false;
}

// Points in open leaves of the loaded level, in as many clusters as possible.
std::vector<Vector> OpenPoints(int count, uint32_t seed) {
    std::vector<int> leaves;
    for (int l = 0; l < num_level_leafs; l++)
        if (level_leafs[l].cluster >= 0 && !(level_leafs[l].contents & kContentsSolid))
            leaves.push_back(l);
    Sequence seq{seed};
    for (size_t i = leaves.size(); i > 1; i--)
        std::swap(leaves[i - 1], leaves[size_t(seq.Next() * i) % i]);
    std::vector<Vector> points;
    std::vector<bool> used(num_level_leafs + 1, false);
    for (int pass = 0; pass < 2 && (int)points.size() < count; pass++)
        for (int l : leaves) {
            if ((int)points.size() == count)
                break;
            const int cluster = level_leafs[l].cluster;
            if (pass == 0 && used[cluster])
                continue;
            Vector p;
            if (PointInLeaf(l, seq, p)) {
                points.push_back(p);
                used[cluster] = true;
            }
        }
    return points;
}

// Four ways round and one down at the floor from every point.
std::vector<Sample> LookRound(const std::vector<Vector>& points) {
    const float kViews[][2] = {{0, 0}, {90, 0}, {180, 0}, {270, 0}, {45, -35}};
    std::vector<Sample> samples;
    for (const Vector& p : points)
        for (const auto& v : kViews)
            samples.push_back({p, v[0], v[1]});
    return samples;
}

std::vector<uint8_t> VisibleRow(int cluster) {
    std::vector<uint8_t> row(MAX_VIS_ROW_BYTES);
    DecompressVisCluster(cluster, VIS_PVS, row.data());
    return row;
}

// The faces the game draws with a row: those its visible leaves list, and
// every face of the brush models.
int FacesDrawnWith(const std::vector<uint8_t>& row) {
    const LevelModel& world = level_models[0];
    std::vector<bool> drawn(num_level_faces, false);
    for (int l = 0; l < num_level_leafs; l++) {
        const LevelLeaf& leaf = level_leafs[l];
        if (leaf.cluster < 0 || !(row[leaf.cluster >> 3] & (1 << (leaf.cluster & 7))))
            continue;
        for (int i = leaf.firstleafface; i < leaf.firstleafface + leaf.numleaffaces; i++)
            drawn[level_leaffaces[i]] = true;
    }
    int count = num_level_faces - world.numfaces;
    for (int f = world.firstface; f < world.firstface + world.numfaces; f++)
        count += drawn[f];
    return count;
}

int FacesDrawnFrom(int cluster) { return FacesDrawnWith(VisibleRow(cluster)); }

int RowCount(int cluster) {
    std::vector<uint8_t> row(MAX_VIS_ROW_BYTES);
    DecompressVisCluster(cluster, VIS_PVS, row.data());
    int n = 0;
    for (int c = 0; c < VisClusterCount(); c++)
        n += (row[c >> 3] >> (c & 7)) & 1;
    return n;
}

// Each sample whose culled frame differs from the unculled one, by its place.
std::vector<std::string> CulledFrameFaults(const std::vector<Sample>& samples, const Json& results) {
    std::vector<std::string> faults;
    for (size_t i = 0; i < samples.size(); i++) {
        const int differing = results[i]["differing"].get<int>(), pixels = results[i]["pixels"].get<int>();
        if (differing > kDifferingShare * pixels)
            faults.push_back("from " + Place(samples[i].eye) + " yaw " + std::to_string((int)samples[i].yaw) +
                             " pitch " + std::to_string((int)samples[i].pitch) + ": " + std::to_string(differing) +
                             " of " + std::to_string(pixels) + " pixels differ (cluster " +
                             std::to_string(results[i]["panel"]["cluster"].get<int>()) + ")");
    }
    return faults;
}

// The panel at every sample names the leaf and cluster the level's own tree
// gives and draws what the row lets the game draw; returns how many samples
// drew fewer faces than all.
int CheckPanels(const std::vector<Sample>& samples, const Json& results) {
    int fewer = 0;
    for (size_t i = 0; i < samples.size(); i++) {
        const Json& panel = results[i]["panel"];
        const int leaf = FindPointLeaf(samples[i].eye), cluster = level_leafs[leaf].cluster;
        SCOPED_TRACE("from " + Place(samples[i].eye) + ": " + panel.value("text", std::string()));
        EXPECT_EQ(panel["leaf"].get<int>(), leaf);
        EXPECT_EQ(panel["cluster"].get<int>(), cluster);
        EXPECT_EQ(panel["area"].get<int>(), level_leafs[leaf].area);
        EXPECT_EQ(panel["reason"].get<std::string>(), "");
        EXPECT_EQ(panel["visibleClusters"].get<int>(), RowCount(cluster));
        EXPECT_EQ(panel["total"].get<int>(), num_level_faces);
        const int drawn = FacesDrawnFrom(cluster);
        EXPECT_EQ(panel["drawn"].get<int>(), drawn);
        fewer += drawn < num_level_faces;
    }
    return fewer;
}

std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines)
        text += line + "\n";
    return text;
}

// A portal of the portal file: its two clusters and its points.
struct PortalLine {
    int clusters[2];
    std::vector<Vector> points;
};

std::vector<PortalLine> ReadPortalFile(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    for (int i = 0; i < 3; i++)
        std::getline(in, line);
    std::vector<PortalLine> portals;
    while (std::getline(in, line)) {
        std::replace(line.begin(), line.end(), '(', ' ');
        std::replace(line.begin(), line.end(), ')', ' ');
        std::istringstream words(line);
        int count;
        PortalLine p;
        if (!(words >> count >> p.clusters[0] >> p.clusters[1]))
            continue;
        for (int k = 0; k < count; k++) {
            Vector v;
            words >> v.x >> v.y >> v.z;
            p.points.push_back(v);
        }
        portals.push_back(p);
    }
    return portals;
}

float PortalArea(const PortalLine& p) {
    Vector sum{0, 0, 0};
    for (size_t k = 1; k + 1 < p.points.size(); k++)
        sum = sum + CrossProduct(p.points[k] - p.points[0], p.points[k + 1] - p.points[0]);
    return VectorLength(sum) / 2;
}

Vector Centre(const std::vector<Vector>& points) {
    Vector sum{0, 0, 0};
    for (const Vector& p : points)
        sum = sum + p;
    return sum * (1.f / points.size());
}

// Yaw and pitch in degrees from eye toward a point.
void Aim(const Vector& eye, const Vector& at, float& yaw, float& pitch) {
    Vector d = at - eye;
    yaw = (float)(std::atan2(d.y, d.x) * 180 / M_PI);
    pitch = (float)(std::atan2(d.z, std::hypot(d.x, d.y)) * 180 / M_PI);
}

// Rewrites the loaded level's visibility with `seen` taken out of cluster's
// visible row, every row compressed again.
void StripFromRow(int cluster, int seen) {
    const int clusters = VisClusterCount(), bytes = VisRowBytes();
    std::vector<uint8_t> lump(4 + 8 * size_t(clusters)), row(MAX_VIS_ROW_BYTES);
    std::memcpy(lump.data(), &clusters, 4);
    for (int c = 0; c < clusters; c++)
        for (int kind : {VIS_PVS, VIS_PHS}) {
            DecompressVisCluster(c, kind, row.data());
            if (c == cluster && kind == VIS_PVS)
                row[seen >> 3] &= (uint8_t)~(1 << (seen & 7));
            const int32_t offset = (int32_t)lump.size();
            std::memcpy(&lump[4 + 8 * c + 4 * kind], &offset, 4);
            for (int i = 0; i < bytes; i++) {
                if (row[i]) {
                    lump.push_back(row[i]);
                    continue;
                }
                int run = 1;
                while (i + run < bytes && !row[i + run] && run < 255)
                    run++;
                lump.push_back(0);
                lump.push_back((uint8_t)run);
                i += run - 1;
            }
        }
    std::memcpy(level_visibility, lump.data(), lump.size());
    level_visibility_size = (int)lump.size();
}

}  // namespace

// From points in open leaves of the example and of the small bench level,
// each looked from in five directions, the culled frame shows what the
// unculled one does, the panel names the tree's leaf and cluster, and draws
// exactly the faces of the visible leaves: fewer than all where the rows cull.
TEST(ViewerCulling, CulledFramesEqualUnculledOnes) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-cull");
    int positions = 0;
    for (const char* kind : {"example", "small"}) {
        SCOPED_TRACE(kind);
        BrowserLevel level;
        ASSERT_NO_FATAL_FAILURE(MakeBrowserLevel(dir.path + "/" + kind, kind, level));
        LoadBSPFile(level.Path(".bsp").c_str());
        ASSERT_GT(VisClusterCount(), 1);
        std::vector<Vector> points = OpenPoints(24, 7);
        ASSERT_EQ(points.size(), 24u);
        positions += (int)points.size();
        std::vector<Sample> samples = LookRound(points);
        Json script = {{"steps", {{{"eval", "viewerTest.CompareCulled(" + SamplesJson(samples).dump() + ", " +
                                                std::to_string(kLevelTolerance) + ")"},
                                   {"save", "compare"}}}}};
        Json saved = RunViewerScript(level.Path(".glb"), dir.path + "/" + kind + "-shots", script);
        ASSERT_TRUE(saved["compare"].is_array());
        ASSERT_EQ(saved["compare"].size(), samples.size());
        std::vector<std::string> faults = CulledFrameFaults(samples, saved["compare"]);
        EXPECT_TRUE(faults.empty()) << Joined(faults);
        int fewer = CheckPanels(samples, saved["compare"]);
        std::printf("%s: %zu samples, %d drew fewer faces than all\n", kind, samples.size(), fewer);
        EXPECT_GT(fewer, 0) << "the rows cull nothing anywhere";
    }
    EXPECT_GE(positions, 40);
}

// The example's rows with one cluster's row stripped of a neighbour it sees
// through its widest portal: looking through that portal from inside the
// cluster, the culled frame misses what is beyond, and the check names where.
TEST(ViewerCulling, RowStrippedOfANeighbourFailsTheCheck) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-cull");
    BrowserLevel level;
    ASSERT_NO_FATAL_FAILURE(MakeBrowserLevel(dir.path, "example", level));
    std::vector<PortalLine> portals = ReadPortalFile(level.Path(".prt"));
    ASSERT_FALSE(portals.empty());
    std::sort(portals.begin(), portals.end(),
              [](const auto& a, const auto& b) { return PortalArea(a) > PortalArea(b); });
    LoadBSPFile(level.Path(".bsp").c_str());
    // The widest portal whose far cluster has faces of its own, which the
    // stripped row then hides.
    const PortalLine* widest = nullptr;
    int cluster = -1, neighbour = -1;
    for (const PortalLine& p : portals) {
        for (int side = 0; side < 2 && !widest; side++) {
            std::vector<uint8_t> row = VisibleRow(p.clusters[side]);
            const int all = FacesDrawnWith(row);
            const int other = p.clusters[1 - side];
            row[other >> 3] &= (uint8_t)~(1 << (other & 7));
            if (all - FacesDrawnWith(row) >= 3) {
                widest = &p;
                cluster = p.clusters[side];
                neighbour = other;
            }
        }
        if (widest)
            break;
    }
    ASSERT_TRUE(widest) << "no cluster sees another with faces of its own";
    StripFromRow(cluster, neighbour);
    SaveBSPFile(level.Path(".bsp").c_str());
    ASSERT_NO_FATAL_FAILURE(RunStep("cd " + Quoted(level.maps) + " && " + Quoted(kBin + "/tools/levelgltf") +
                                    " keep.bsp keep.glb"));

    // Places in the cluster looking at the portal's centre, and the check as before.
    const Vector centre = Centre(widest->points);
    std::vector<Sample> samples;
    Sequence seq{11};
    for (int l = 0; l < num_level_leafs && samples.size() < 6; l++) {
        Vector p;
        if (level_leafs[l].cluster == cluster && PointInLeaf(l, seq, p) && VectorLength(p - centre) > 16) {
            Sample s{p, 0, 0};
            Aim(p, centre, s.yaw, s.pitch);
            samples.push_back(s);
        }
    }
    ASSERT_FALSE(samples.empty()) << "no open place in cluster " << cluster;
    Json script = {{"steps", {{{"eval", "viewerTest.CompareCulled(" + SamplesJson(samples).dump() + ", " +
                                            std::to_string(kLevelTolerance) + ")"},
                               {"save", "compare"}}}}};
    Json saved = RunViewerScript(level.Path(".glb"), dir.path + "/shots", script);
    ASSERT_EQ(saved["compare"].size(), samples.size());
    std::vector<std::string> faults = CulledFrameFaults(samples, saved["compare"]);
    ASSERT_FALSE(faults.empty()) << "cluster " << cluster << " no longer sees " << neighbour
                                 << ", yet every culled frame passed";
    std::printf("the damaged row fails the check:\n%s", Joined(faults).c_str());
    EXPECT_NE(faults[0].find("from ("), std::string::npos);
    EXPECT_NE(faults[0].find("(cluster " + std::to_string(cluster) + ")"), std::string::npos);
}

// The lock keeps the row of the place it was set while the camera walks into
// another cluster; inside solid and with culling off everything is drawn and
// the panel says why; the portal overlay outlines every portal of the file.
TEST(ViewerCulling, LockSwitchesAndPortals) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-cull");
    BrowserLevel level;
    ASSERT_NO_FATAL_FAILURE(MakeBrowserLevel(dir.path, "example", level));
    LoadBSPFile(level.Path(".bsp").c_str());
    // Two places whose clusters draw different numbers of faces.
    std::vector<Vector> points = OpenPoints(24, 3);
    Vector first = points[0], second = points[0];
    const int first_cluster = level_leafs[FindPointLeaf(first)].cluster;
    for (const Vector& p : points)
        if (FacesDrawnFrom(level_leafs[FindPointLeaf(p)].cluster) != FacesDrawnFrom(first_cluster))
            second = p;
    const int second_cluster = level_leafs[FindPointLeaf(second)].cluster;
    ASSERT_NE(FacesDrawnFrom(first_cluster), FacesDrawnFrom(second_cluster));
    Vector solid{};
    bool found_solid = false;
    Sequence seq{5};
    for (int l = 0; l < num_level_leafs && !found_solid; l++)
        found_solid = (level_leafs[l].contents & kContentsSolid) && PointInLeaf(l, seq, solid, false);
    ASSERT_TRUE(found_solid);

    auto look = [](const Vector& p) { return "viewerTest.SetCamera(" + EyeJson(p).dump() + ", 30, 0)"; };
    Json script = {{"params", "&portals=1"},
                   {"steps",
                    {{{"eval", look(first)}, {"save", "first"}},
                     {{"click", "[data-switch=\"lock\"]"}},
                     {{"eval", look(second)}, {"save", "locked"}},
                     {{"click", "[data-switch=\"lock\"]"}},
                     {{"eval", "viewerTest.Panel()"}, {"save", "unlocked"}},
                     {{"eval", look(solid)}, {"save", "solid"}},
                     {{"eval", look(first)}},
                     {{"click", "[data-switch=\"cull\"]"}},
                     {{"eval", "viewerTest.Panel()"}, {"save", "off"}}}}};
    Json saved = RunViewerScript(level.Path(".glb"), dir.path + "/shots", script);

    EXPECT_EQ(saved["first"]["cluster"], first_cluster);
    EXPECT_EQ(saved["first"]["drawn"], FacesDrawnFrom(first_cluster));
    const Json& locked = saved["locked"];
    EXPECT_EQ(locked["cluster"], second_cluster) << "the panel shows where the camera is";
    EXPECT_EQ(locked["rowCluster"], first_cluster) << "the row is the locked one";
    EXPECT_EQ(locked["drawn"], FacesDrawnFrom(first_cluster));
    EXPECT_NE(locked["text"].get<std::string>().find("row locked at cluster " + std::to_string(first_cluster)),
              std::string::npos)
        << locked["text"];
    EXPECT_EQ(saved["unlocked"]["rowCluster"], second_cluster);
    EXPECT_EQ(saved["unlocked"]["drawn"], FacesDrawnFrom(second_cluster));
    for (const char* name : {"solid", "off"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(saved[name]["drawn"], num_level_faces);
        EXPECT_NE(saved[name]["text"].get<std::string>().find(
                      "all " + std::to_string(num_level_faces) + " faces drawn: " +
                      (std::string(name) == "solid" ? "inside solid" : "culling off")),
                  std::string::npos)
            << saved[name]["text"];
    }

    // Every portal of the file outlined; those with both clusters in the
    // first place's row apart from the rest.
    std::vector<PortalLine> portals = ReadPortalFile(level.Path(".prt"));
    std::vector<uint8_t> row(MAX_VIS_ROW_BYTES);
    DecompressVisCluster(first_cluster, VIS_PVS, row.data());
    auto in_row = [&](int c) { return (row[c >> 3] >> (c & 7)) & 1; };
    int both = 0;
    for (const PortalLine& p : portals)
        both += in_row(p.clusters[0]) && in_row(p.clusters[1]);
    EXPECT_EQ(saved["first"]["portals"], (int)portals.size());
    EXPECT_EQ(saved["first"]["portalsInRow"], both);
}

namespace {

// Where a game point falls in a 640x360 screenshot of the viewer's camera at
// eye looking along yaw and pitch (degrees), with its 90-degree horizontal
// field; false behind the eye.
bool Project(const Vector& eye, float yaw, float pitch, const Vector& p, float& x, float& y) {
    const double ry = yaw * M_PI / 180, rp = pitch * M_PI / 180;
    const Vector forward{(float)(std::cos(rp) * std::cos(ry)), (float)(std::cos(rp) * std::sin(ry)),
                         (float)std::sin(rp)};
    Vector right;
    NormalizeVector(CrossProduct(forward, Vector{0, 0, 1}), right);
    const Vector up = CrossProduct(right, forward);
    const Vector d = p - eye;
    const float depth = DotProduct(d, forward);
    if (depth < 1)
        return false;
    const float focal = kShotWidth / 2.f;  // tan(45 degrees) = 1
    x = kShotWidth / 2.f + focal * DotProduct(d, right) / depth;
    y = kShotHeight / 2.f - focal * DotProduct(d, up) / depth;
    return true;
}

bool Near(const unsigned char* c, const unsigned char (&colour)[3], int tolerance) {
    for (int k = 0; k < 3; k++)
        if (std::abs(c[k] - colour[k]) > tolerance)
            return false;
    return true;
}

// Whether a pixel of the colour lies within radius of (x, y).
bool ColourNear(const Rgb& shot, float x, float y, int radius, const unsigned char (&colour)[3]) {
    for (int dy = -radius; dy <= radius; dy++)
        for (int dx = -radius; dx <= radius; dx++) {
            const int px = (int)std::floor(x) + dx, py = (int)std::floor(y) + dy;
            if (px >= 0 && py >= 0 && px < shot.width && py < shot.height && Near(shot.Pixel(px, py), colour, 40))
                return true;
        }
    return false;
}

bool OnScreen(float x, float y, float margin) {
    return x >= margin && y >= margin && x < kShotWidth - margin && y < kShotHeight - margin;
}

// The viewer's overlay colours as bytes.
const unsigned char kTrailBytes[3] = {255, 26, 230};
const unsigned char kOutsideEndBytes[3] = {255, 255, 0};
const unsigned char kEntityEndBytes[3] = {0, 255, 255};

}  // namespace

// The Keep without its south wall leaks; lit without rows and exported beside
// its leak trail, the viewer draws the trail where its projection lies, its
// outer end and its entity end marked, and none of it with the switch off.
TEST(ViewerOverlays, LeakTrailShowsWhereItsProjectionSays) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-leak");
    const std::string maps = dir.path + "/vorlak2/base/maps";
    ASSERT_NO_FATAL_FAILURE(RunStep(Quoted(kBin + "/tools/makegame") + " " + Quoted(dir.path + "/") + " " +
                                    Quoted(kSource + "/examples/vorlak2/base/maps/keep.map")));
    std::string map = FileText(kSource + "/examples/vorlak2/base/maps/keep.map");
    const size_t wall = map.find("// outer wall, south");
    ASSERT_NE(wall, std::string::npos);
    map.erase(wall, map.find("}\n", wall) + 2 - wall);
    WriteText(maps + "/leak.map", map);
    const std::string cd = "cd " + Quoted(maps) + " && ";
    RunResult compile = RunCommand(cd + Quoted(kBin + "/hewmap") + " leak.map");
    ASSERT_EQ(compile.status, 0) << compile.out;
    ASSERT_NE(compile.out.find("**** leaked ****"), std::string::npos) << compile.out;
    for (const std::string& step : {cd + Quoted(kBin + "/glowbake") + " -threads 4 leak.bsp",
                                    cd + Quoted(kBin + "/tools/levelgltf") + " leak.bsp leak.glb"})
        ASSERT_NO_FATAL_FAILURE(RunStep(step));

    std::vector<Vector> trail;
    {
        std::ifstream in(maps + "/leak.lin");
        Vector p;
        while (in >> p.x >> p.y >> p.z)
            trail.push_back(p);
    }
    ASSERT_GE(trail.size(), 2u);
    // From the courtyard, aimed at the trail's middle.
    const Vector eye{400, 400, 100};
    float yaw, pitch;
    Aim(eye, Centre(trail), yaw, pitch);
    const std::string look =
        "viewerTest.SetCamera(" + EyeJson(eye).dump() + ", " + std::to_string(yaw) + ", " + std::to_string(pitch) + ")";
    Json script = {{"steps",
                    {{{"eval", look}, {"save", "panel"}},
                     {{"shot", "trail"}},
                     {{"click", "[data-switch=\"trail\"]"}},
                     {{"shot", "plain"}}}}};
    const std::string shots = dir.path + "/shots";
    Json saved = RunViewerScript(maps + "/leak.glb", shots, script);
    EXPECT_EQ(saved["panel"]["reason"], "no visibility rows in this level") << saved["panel"];
    Rgb shot = ReadPng(shots + "/trail.png"), plain = ReadPng(shots + "/plain.png");
    ASSERT_EQ(shot.width, kShotWidth);
    ASSERT_EQ(plain.width, kShotWidth);

    // Along every segment, away from the end marks, the trail's colour.
    float ends[2][2];
    ASSERT_TRUE(Project(eye, yaw, pitch, trail.front(), ends[0][0], ends[0][1]));
    ASSERT_TRUE(Project(eye, yaw, pitch, trail.back(), ends[1][0], ends[1][1]));
    int tested = 0;
    for (size_t s = 0; s + 1 < trail.size(); s++)
        for (int k = 1; k < 10; k++) {
            const Vector p = trail[s] + (trail[s + 1] - trail[s]) * (k / 10.f);
            float x, y;
            if (!Project(eye, yaw, pitch, p, x, y) || !OnScreen(x, y, 4) ||
                std::hypot(x - ends[0][0], y - ends[0][1]) < 10 || std::hypot(x - ends[1][0], y - ends[1][1]) < 10)
                continue;
            tested++;
            EXPECT_TRUE(ColourNear(shot, x, y, 2, kTrailBytes))
                << "segment " << s << " at " << k * 10 << "%: no trail at (" << x << ", " << y << ")";
            EXPECT_FALSE(ColourNear(plain, x, y, 2, kTrailBytes)) << "the trail is still drawn when switched off";
        }
    EXPECT_GE(tested, 8) << "the trail is out of view";
    EXPECT_TRUE(OnScreen(ends[0][0], ends[0][1], 6) && ColourNear(shot, ends[0][0], ends[0][1], 3, kOutsideEndBytes))
        << "no mark at the outer end (" << ends[0][0] << ", " << ends[0][1] << ")";
    EXPECT_TRUE(OnScreen(ends[1][0], ends[1][1], 6) && ColourNear(shot, ends[1][0], ends[1][1], 3, kEntityEndBytes))
        << "no mark at the entity's end (" << ends[1][0] << ", " << ends[1][1] << ")";
}

// The medium bench level's player start stands just under the ceiling. The
// first frame stands the eye on the floor below it at the player's height,
// clear of every brush, and shows the room: its floor, its walls and the next
// room through the doorway ahead, with no pixel of empty background.
TEST(Viewer, MediumBenchLevelOpensStandingOnTheFloor) {
    ASSERT_TRUE(NodeFound()) << "node is not installed (NODE or \"node\" on PATH); the browser test needs it";
    ScopedTempDir dir("hewmap-viewer-medium");
    BrowserLevel level;
    ASSERT_NO_FATAL_FAILURE(MakeBrowserLevel(dir.path, "medium", level));
    // Floor, left wall, right wall high up, the doorway's middle.
    const int kPixels[4][2] = {{320, 356}, {24, 180}, {616, 40}, {320, 200}};
    Json pixels = Json::array();
    for (const auto& p : kPixels)
        pixels.push_back({p[0], p[1]});
    Json script = {{"steps",
                    {{{"eval", "viewerTest.Start()"}, {"save", "start"}},
                     {{"shot", "first"}},
                     {{"eval", "viewerTest.FacesAt(" + pixels.dump() + ")"}, {"save", "faces"}}}}};
    const std::string shots = dir.path + "/shots";
    Json saved = RunViewerScript(level.Path(".glb"), shots, script);

    LoadBSPFile(level.Path(".bsp").c_str());
    ParseAllEntities();
    Vector origin{};
    for (int i = 0; i < num_entities; i++)
        if (!std::strcmp(ValueOfKey(&entities[i], "classname"), "info_player_start"))
            VectorOfKey(&entities[i], "origin", origin);
    ASSERT_TRUE(saved["start"].is_array()) << saved;
    const Vector eye{saved["start"][0].get<float>(), saved["start"][1].get<float>(), saved["start"][2].get<float>()};
    // The generated rooms' floor is at height 0; the origin stands 24 above
    // it and the eye 40 above the origin.
    EXPECT_NEAR(eye.x, origin.x, 0.01);
    EXPECT_NEAR(eye.y, origin.y, 0.01);
    EXPECT_NEAR(eye.z, 64, 0.01);
    EXPECT_TRUE(ClearOfSolid(eye)) << "the eye " << Place(eye) << " is in or beside a brush";

    ASSERT_EQ(saved["faces"].size(), 4u) << saved;
    Vector normals[4];
    for (int i = 0; i < 4; i++) {
        const int f = saved["faces"][i]["face"].get<int>();
        ASSERT_GE(f, 0) << "nothing under pixel " << i;
        ASSERT_LT(f, num_level_faces);
        normals[i] = level_planes[level_faces[f].planenum].normal * (level_faces[f].side ? -1.f : 1.f);
    }
    EXPECT_GT(normals[0].z, 0.99) << "the floor";
    EXPECT_NEAR(level_planes[level_faces[saved["faces"][0]["face"].get<int>()].planenum].dist, 0, 0.01);
    EXPECT_NEAR(normals[1].z, 0, 0.01) << "a wall on the left";
    EXPECT_NEAR(normals[2].z, 0, 0.01) << "a wall on the right";
    // The wall ahead stands 120 units away; through its doorway lies more.
    EXPECT_GT(saved["faces"][3]["distance"].get<double>(), 136) << saved["faces"][3];

    Rgb first = ReadPng(shots + "/first.png");
    ASSERT_EQ(first.width, kShotWidth);
    const unsigned char kBackgroundBytes[3] = {16, 16, 24};
    int background = 0;
    for (int y = 0; y < first.height; y++)
        for (int x = 0; x < first.width; x++)
            background += Near(first.Pixel(x, y), kBackgroundBytes, 1);
    EXPECT_EQ(background, 0) << "the first frame shows empty space";
}
