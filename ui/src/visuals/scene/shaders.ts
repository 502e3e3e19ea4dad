// The shader header every scene is prefixed with, and the built-in scene.
// Stand-ins until the GPU renderer lands: the store only needs the names.
export const SCENE_PRELUDE = '';
export const ECLIPSE_SCENE = '';
