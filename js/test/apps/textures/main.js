// An app whose textures halofix/vite fixes: every PNG under textures/ by a glob import,
// and one imported by itself. Their URLs go to window.textures, by source path.
import leaf from './leaf.png';

const found = import.meta.glob('./textures/**/*.png', { eager: true, query: '?url', import: 'default' });
window.textures = { ...found, './leaf.png': leaf };
