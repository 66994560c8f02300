# Sourced by the scripts that install Debian packages (setup.sh, i386.sh, win32.sh): step runs
# one step with one line saying what, the tools' output going to a log that is shown when it
# fails; need_packages installs the packages not installed yet. The sourcing script sets tag
# (the prefix of its lines) and log (the log file, in an existing folder) first.
sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"

# step WHAT COMMAND...
step() {
  local what=$1; shift
  echo "$tag: $what"
  echo "==== $what" >>"$log"
  if ! "$@" >>"$log" 2>&1; then
    echo "$tag: failed while $what; the log ($log):" >&2
    tail -n 60 "$log" | sed 's/^/    /' >&2
    exit 1
  fi
}

# need_packages [--i386 WHY] PACKAGE...: with --i386, the i386 architecture is added first
# (WHY, which may be empty, says for what). Several scripts may run apt at once: it waits for
# the lock.
need_packages() {
  local i386=0 why=""
  if [ "$1" = --i386 ]; then i386=1; why=$2; shift 2; fi
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then
    echo "$tag: all $# packages are installed"
    return 0
  fi
  if [ "$i386" = 1 ]; then
    dpkg --print-foreign-architectures | grep -qx i386 ||
      step "adding the i386 architecture$why" $sudo dpkg --add-architecture i386
  fi
  step "updating the package lists" $sudo apt-get -o DPkg::Lock::Timeout=900 update
  step "installing ${#missing[@]} packages: ${missing[*]}" $sudo env DEBIAN_FRONTEND=noninteractive \
    apt-get -o DPkg::Lock::Timeout=900 install -y "${missing[@]}"
}
