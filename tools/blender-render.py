# Renders an exported level from its player start with Blender's own glTF
# importer and Cycles on the processor, as a designer's Blender shows it:
#
#   blender -b --factory-startup --python-exit-code 1 -P tools/blender-render.py -- \
#       LEVEL.glb OUT.png [WIDTH HEIGHT [SAMPLES]]
#
# The camera stands at the "info_player_start" node's eye (its extras), looks
# along its yaw with a horizontal field of view of 90 degrees, as lightshot
# and the browser viewer do. The view transform is Standard, so the picture's
# bytes are the scene's colours without a tone curve. Any failure raises, and
# --python-exit-code 1 turns it into exit status 1.
import json
import math
import struct
import sys
import warnings

import bpy

kHorizontalFov = 90  # degrees, as lightshot's default view
# The viewer's background (16, 16, 24), seen only through gaps in the level.
kBackground = (16 / 255, 16 / 255, 24 / 255)


def Arguments():
    argv = sys.argv[sys.argv.index("--") + 1:] if "--" in sys.argv else []
    if len(argv) not in (2, 4, 5):
        raise SystemExit("usage: blender -b --factory-startup --python-exit-code 1 -P blender-render.py -- "
                         "LEVEL.glb OUT.png [WIDTH HEIGHT [SAMPLES]]")
    width, height = (int(argv[2]), int(argv[3])) if len(argv) >= 4 else (640, 360)
    samples = int(argv[4]) if len(argv) == 5 else 16
    return argv[0], argv[1], width, height, samples


def GlbJson(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 20:
        raise RuntimeError(f"{path} is not a binary glTF 2.0 file: {len(data)} bytes")
    magic, version, _ = struct.unpack_from("<4sII", data, 0)
    length, kind = struct.unpack_from("<II", data, 12)
    if magic != b"glTF" or version != 2 or kind != 0x4E4F534A or 20 + length > len(data):
        raise RuntimeError(f"{path} is not a binary glTF 2.0 file")
    return json.loads(data[20:20 + length])


# The eye in glTF metres and the game's yaw in degrees, from the start node's
# extras; glTF (x, y, z) is Blender's (x, -z, y).
def PlayerStart(path):
    for node in GlbJson(path).get("nodes", []):
        extras = node.get("extras", {})
        if node.get("name", "").startswith("info_player_start") and "eye" in extras:
            x, y, z = extras["eye"]
            return (x, -z, y), float(extras.get("yaw", 0))
    raise RuntimeError(f"{path} has no info_player_start node with an eye")


def ClearScene():
    for o in list(bpy.data.objects):
        bpy.data.objects.remove(o, do_unlink=True)


def ImportLevel(path):
    # Debian's Blender 3.4 importer still names numpy.bool, which newer numpy dropped.
    import numpy
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        missing = not hasattr(numpy, "bool")
    if missing:
        numpy.bool = bool
    result = bpy.ops.import_scene.gltf(filepath=path)
    if "FINISHED" not in result:
        raise RuntimeError(f"Blender's glTF importer did not finish on {path}: {result}")


def PlaceCamera(eye, yaw, width, height):
    data = bpy.data.cameras.new("player start")
    data.sensor_fit = "HORIZONTAL"
    data.angle = math.radians(kHorizontalFov)
    data.clip_start = 0.02
    data.clip_end = 1000
    camera = bpy.data.objects.new("player start", data)
    bpy.context.scene.collection.objects.link(camera)
    camera.location = eye
    # A camera looks along its -Z with +Y up: turned up to look along +Y,
    # then about Z to the yaw (0 looks along +X).
    camera.rotation_euler = (math.pi / 2, 0, math.radians(yaw) - math.pi / 2)
    scene = bpy.context.scene
    scene.camera = camera
    scene.render.resolution_x = width
    scene.render.resolution_y = height
    scene.render.resolution_percentage = 100


def SetUpRender(samples, out):
    scene = bpy.context.scene
    scene.render.engine = "CYCLES"
    scene.cycles.device = "CPU"
    scene.cycles.samples = samples
    scene.cycles.use_denoising = False
    scene.cycles.use_adaptive_sampling = False
    scene.view_settings.view_transform = "Standard"
    scene.view_settings.look = "None"
    scene.view_settings.exposure = 0
    scene.view_settings.gamma = 1
    scene.display_settings.display_device = "sRGB"
    world = scene.world or bpy.data.worlds.new("World")
    scene.world = world
    world.use_nodes = True
    background = world.node_tree.nodes.get("Background")
    # The background colour is linear; this is the sRGB colour's value.
    background.inputs[0].default_value = (*[c ** 2.2 for c in kBackground], 1)
    scene.render.image_settings.file_format = "PNG"
    scene.render.image_settings.color_mode = "RGB"
    scene.render.image_settings.color_depth = "8"
    scene.render.filepath = out


def Main():
    glb, out, width, height, samples = Arguments()
    eye, yaw = PlayerStart(glb)
    ClearScene()
    ImportLevel(glb)
    PlaceCamera(eye, yaw, width, height)
    SetUpRender(samples, out)
    bpy.ops.render.render(write_still=True)
    print(f"blender-render: wrote {out}")


Main()
