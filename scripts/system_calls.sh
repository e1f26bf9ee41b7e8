#!/usr/bin/env bash
# Lists every call of the operating system's file, process and descriptor
# interface (a "::name(" call of the C library's system-call wrappers) in
# engine/src and app/src outside the two places made for them, engine/src/base
# and app/src/platform, as "file:line: text". The rules those wrappers must
# keep (no link followed, flushed before named, EINTR retried) then live in
# one place, behind functions named for what they promise.
#
# scripts/system_calls_allowed.txt names the files allowed to call the system
# anyway, one "path  reason" a line. Exit 1 when any call is found elsewhere.
set -uo pipefail
cd "$(dirname "$0")/.."

calls='open|openat|creat|close|read|write|pread|pwrite|preadv|pwritev|lseek|fsync|fdatasync|syncfs|sync_file_range'
calls+='|rename|renameat|renameat2|link|linkat|symlink|symlinkat|readlink|readlinkat|unlink|unlinkat|mkdir|mkdirat|rmdir'
calls+='|stat|lstat|fstat|fstatat|statx|statfs|fstatfs|access|faccessat|chmod|fchmod|fchmodat|chown|fchown|utimensat|futimens'
calls+='|truncate|ftruncate|fallocate|posix_fallocate|posix_fadvise|fcntl|flock|ioctl|mmap|munmap|mremap|madvise|msync'
calls+='|opendir|fdopendir|readdir|closedir|dup|dup2|dup3|pipe|pipe2|getpid|kill|fork|vfork|execv|execve|execvp|waitpid'
calls+="|copy_file_range|sendfile|splice|memfd_create"

mapfile -t allowed < <(grep -vE '^\s*(#|$)' scripts/system_calls_allowed.txt 2>/dev/null | awk '{print $1}')
found=$(grep -rnE "(^|[^A-Za-z0-9_:.>])::($calls)\s*\(" engine/src app/src --include='*.cpp' --include='*.hpp' |
  grep -vE '^(engine/src/base|app/src/platform)/' || true)
for path in "${allowed[@]}"; do
  found=$(printf '%s\n' "$found" | grep -v "^$path:" || true)
done
[ -z "$found" ] && exit 0
printf '%s\n' "$found" | sed -E 's/^([^:]+:[0-9]+:)\s*/\1 /'
exit 1
