// The page's service worker: every file of the page is kept at the first visit, so that
// the page works offline afterwards and can be installed. Files are answered from the
// cache, and the network is asked only for what is not there; a new build of the page
// (another list, another version) replaces the cache. scripts/web.sh fills in the list.
const VERSION = '__VERSION__';
const FILES = __FILES__;
const CACHE = `halofix-${VERSION}`;

self.addEventListener('install', (event) => {
  event.waitUntil(caches.open(CACHE).then((cache) => cache.addAll(FILES)).then(() => self.skipWaiting()));
});

self.addEventListener('activate', (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((name) => name.startsWith('halofix-') && name !== CACHE).map((name) => caches.delete(name))))
    .then(() => self.clients.claim()));
});

self.addEventListener('fetch', (event) => {
  if (event.request.method !== 'GET' || new URL(event.request.url).origin !== self.location.origin) return;
  event.respondWith(caches.open(CACHE)
    .then((cache) => cache.match(event.request, { ignoreSearch: true }))
    .then((cached) => cached ?? fetch(event.request)));
});
