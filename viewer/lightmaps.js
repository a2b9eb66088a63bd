// Level materials shaded as the game shades them: the texture's bytes times
// the lightmap's bytes, through three.js's light-map channel on the second UV
// set, with no colour-space conversion on the way in or out.
import * as THREE from 'three';

// MeshBasicMaterial divides the light map by pi; this undoes it so a lightmap
// byte of 255 leaves the texture as it is.
const kLightMapScale = Math.PI;

export const kViews = ['lit', 'lightmap', 'texture'];

// The bytes of a picture go to the shader as they are, as the game uses them.
function RawBytes(texture) {
    if (texture) {
        texture.colorSpace = THREE.NoColorSpace;
        texture.needsUpdate = true;
    }
    return texture;
}

// One record per converted material: what it needs to switch view and slot.
// `lightmap` is its slot 0 atlas (the exported emissive texture), or null for
// surfaces the game draws without a lightmap (sky, liquids, unlit faces).
function ConvertMaterial(source) {
    const lightmap = RawBytes(source.emissiveMap || null);
    if (lightmap)
        lightmap.channel = 1;
    const material = new THREE.MeshBasicMaterial({
        name: source.name,
        color: source.color ? source.color.clone() : new THREE.Color(1, 1, 1),
        map: RawBytes(source.map || null),
        lightMap: lightmap,
        lightMapIntensity: kLightMapScale,
        transparent: source.transparent,
        opacity: source.opacity,
        alphaTest: source.alphaTest,
        depthWrite: source.depthWrite,
        side: source.side,
    });
    // A material without a lightmap but with an emissive colour (the export's
    // way to draw sky or fullbright faces) keeps that colour.
    if (!lightmap && !material.map && source.emissive && source.emissive.getHex() !== 0)
        material.color.copy(source.emissive);
    return { material, lightmap, map: material.map, color: material.color.clone() };
}

// Replaces every mesh material below root; returns the state the switches use.
export function PrepareLevelMaterials(root) {
    const converted = new Map();
    root.traverse((object) => {
        if (!object.isMesh)
            return;
        const list = Array.isArray(object.material) ? object.material : [object.material];
        const replaced = list.map((m) => {
            if (!converted.has(m))
                converted.set(m, ConvertMaterial(m));
            return converted.get(m).material;
        });
        object.material = Array.isArray(object.material) ? replaced : replaced[0];
    });
    for (const source of converted.keys())
        source.dispose();
    return { records: [...converted.values()], slotTextures: new Map() };
}

// The atlas texture of a light style slot: the image named in the scene's
// `extras.styles`, with the sampling of the slot 0 atlas it stands in for.
async function SlotTexture(state, parser, imageIndex, like) {
    const key = `${imageIndex}:${like.uuid}`;
    if (!state.slotTextures.has(key)) {
        const texture = await parser.loadImageSource(imageIndex, parser.textureLoader);
        texture.flipY = false;
        texture.channel = 1;
        texture.magFilter = like.magFilter;
        texture.minFilter = like.minFilter;
        texture.wrapS = like.wrapS;
        texture.wrapT = like.wrapT;
        texture.generateMipmaps = like.generateMipmaps;
        state.slotTextures.set(key, RawBytes(texture));
    }
    return state.slotTextures.get(key);
}

// Shows `view` ('lit', 'lightmap' or 'texture') with the atlas of light style
// slot `slot` (an index into styles, the scene's image index per slot).
export async function ApplyView(state, parser, styles, view, slot) {
    for (const record of state.records) {
        let lightmap = record.lightmap;
        if (lightmap && slot > 0 && Number.isInteger(styles[slot]))
            lightmap = await SlotTexture(state, parser, styles[slot], record.lightmap);
        const m = record.material;
        const textured = view !== 'lightmap' || !record.lightmap;
        m.map = textured ? record.map : null;
        m.color.copy(textured ? record.color : new THREE.Color(1, 1, 1));
        m.lightMap = view === 'texture' ? null : lightmap;
        m.lightMapIntensity = kLightMapScale;
        m.needsUpdate = true;
    }
}
