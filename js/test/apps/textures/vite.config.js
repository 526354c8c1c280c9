// Each folder's textures with their own options, one folder left alone.
import halofix from 'halofix/vite';

export default {
  plugins: [halofix({
    include: ['textures/**/*.png', 'leaf.png'],
    exclude: 'textures/raw/**',
    options: { radius: 'all' },
    folders: {
      'textures/ui': { fill: 'smooth', compress: 'small' },
      'textures/ui/premul': { premul: true },
    },
  })],
};
