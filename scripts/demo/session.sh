# CORP\alice's session in scripts/demo.sh: three programs connect to the demo's other host, one
# after the other; after each she leaves a mark and waits to be told to go on, so that the box's
# lines show in order. Arguments: the marks' directory, the probe program, the provider's form.
session=$1 probe=$2 form=$3

# How the connect ended ($1: 0 when it connected) and whether the box was told ($2: "seen" when
# the form sees this kind of connect).
say() {
  if [ "$1" = 0 ]; then
    [ "$2" = seen ] && echo "   connected (the box was told first)" || echo "   connected"
  else
    [ "$2" = seen ] && echo "   refused (nothing listens there; the box was told first)" ||
      echo "   refused (nothing listens there)"
  fi
  [ "$2" = seen ] || echo "   (the library form cannot see this connect: the box is not told)"
}
# The probe prints "pid=P local_port=L connected=0|1".
probe_connects() {
  case $("$@") in *connected=1*) return 0 ;; *) return 1 ;; esac
}
# Leaves mark $1 and waits for $2.
step_done() {
  : > "$session/step$1"
  while [ ! -e "$session/$2" ]; do sleep 0.1; done
}

# Only the kernel form sees connects made without the C library's connect.
others=seen
[ "$form" = kernel ] || others=unseen

sleep 2
echo "== in her session, bash connects to 10.200.0.2:80"
(exec 3<>/dev/tcp/10.200.0.2/80) 2>/dev/null
say $? seen
step_done 1 go1
echo "== in her session, a static program connects to 10.200.0.2:80"
probe_connects "$probe"_static libc 10.200.0.2 80
say $? $others
step_done 2 go2
echo "== in her session, a program makes the connect system call itself, to 10.200.0.2:80"
probe_connects "$probe" syscall 10.200.0.2 80
say $? $others
step_done 3 end
