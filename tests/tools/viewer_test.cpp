// The browser viewer (viewer/) and its server (tools/serve-viewer.sh): the
// example level is lit, exported with levelgltf and opened in headless
// Chromium by tools/viewershot.mjs; its first frame from the player start is
// compared with lightshot's picture from the same camera.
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
#include <iterator>
#include <string>
#include <vector>

#include "common/bspfile.h"
#include "common/entities.h"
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
