// A system error as the native tool names it: the C library's strerror text (glibc's
// words), from the code that Node puts on its errors ("ENOENT").

const GLIBC_TEXT = {
  EPERM: 'Operation not permitted',
  ENOENT: 'No such file or directory',
  EIO: 'Input/output error',
  ENXIO: 'No such device or address',
  EBADF: 'Bad file descriptor',
  EAGAIN: 'Resource temporarily unavailable',
  ENOMEM: 'Cannot allocate memory',
  EACCES: 'Permission denied',
  EFAULT: 'Bad address',
  EBUSY: 'Device or resource busy',
  EEXIST: 'File exists',
  EXDEV: 'Invalid cross-device link',
  ENODEV: 'No such device',
  ENOTDIR: 'Not a directory',
  EISDIR: 'Is a directory',
  EINVAL: 'Invalid argument',
  ENFILE: 'Too many open files in system',
  EMFILE: 'Too many open files',
  ETXTBSY: 'Text file busy',
  EFBIG: 'File too large',
  ENOSPC: 'No space left on device',
  ESPIPE: 'Illegal seek',
  EROFS: 'Read-only file system',
  EMLINK: 'Too many links',
  EPIPE: 'Broken pipe',
  ENAMETOOLONG: 'File name too long',
  ENOTEMPTY: 'Directory not empty',
  ELOOP: 'Too many levels of symbolic links',
  ENOTSUP: 'Operation not supported',
  EOPNOTSUPP: 'Operation not supported',
  EDQUOT: 'Disk quota exceeded',
  ESTALE: 'Stale file handle',
  EINTR: 'Interrupted system call',
  EOVERFLOW: 'Value too large for defined data type',
  ECANCELED: 'Operation canceled',
  ETIMEDOUT: 'Connection timed out',
  ENOSYS: 'Function not implemented',
};

// `error` is an Error from node:fs (with .code), or a code itself.
export function errnoText(error) {
  const code = typeof error === 'string' ? error : error?.code;
  if (code !== undefined && Object.hasOwn(GLIBC_TEXT, code)) return GLIBC_TEXT[code];
  // A code without a glibc text here: libuv's own words, as "unknown error" reads.
  const words = /^[A-Z0-9_]+: ([^,]*)/.exec(error?.message ?? '')?.[1] ?? 'Input/output error';
  return words.charAt(0).toUpperCase() + words.slice(1);
}
