"""Links planted in a prefix that others can write to: the daemon and its
helper scripts follow a symbolic link only when root made it in a directory
only root can write (as the package links its files into /etc/opt and
/var/opt); the scripts make their answer files anew, never through a link,
and the daemon reads no input file through another user's link."""

import os
import re
import shutil

import harness
from harness import SCRATCH, UPS_DIR, VXLUPS, wait_for

NOBODY = 65534
SECRET = "/etc/zel-root-only"
SECRET_TEXT = b"root's own text, not for traps\n"
ALERTS = os.path.join(UPS_DIR, "alert.cfg")
ALARM = VXLUPS + ".2.6.0"


def plant(path: str, target: str) -> None:
    """What another user can do in a prefix open to all: put a link of
    theirs where one of the daemon's files was."""
    harness.remove(path)
    os.symlink(target, path)
    os.lchown(path, NOBODY, NOBODY)


def open_prefix_with_secret() -> None:
    harness.write_bytes(SECRET, SECRET_TEXT, 0o600)
    os.chmod(UPS_DIR, 0o777)


def test_answer_files_are_never_written_through_a_planted_link(sb):
    open_prefix_with_secret()
    answers = [os.path.join(UPS_DIR, name) for name in ("zelgetsy.ans", "zelgetfl.ans")]
    for answer in answers:
        plant(answer, SECRET)
    d = sb.start_stack()
    for answer in answers:
        wait_for(lambda: not os.path.islink(answer) and
                 "Value: " in harness.read_text(answer), 30, f"{answer} made anew")
    assert harness.read_bytes(SECRET) == SECRET_TEXT
    assert d.alive()


def test_alert_texts_are_not_read_through_a_planted_link(sb):
    open_prefix_with_secret()
    plant(ALERTS, SECRET)
    log = sb.listen_syslog()
    d = sb.start_stack(wait=False)
    assert d.wait_exit(30) == 1
    log.wait(r"^exit status 1: alert texts: " + re.escape(ALERTS) +
             r": a symbolic link that is not followed", "err")
    assert not [t for t in sb.snmptrapd.traps() if "root's own" in repr(t)]


def test_a_link_root_made_in_a_root_only_directory_is_followed(sb):
    # As the package installs its alert texts: the prefix holds a link.
    var = os.path.join(SCRATCH, "var-opt")
    os.mkdir(var, 0o755)
    shutil.move(ALERTS, os.path.join(var, "alert.cfg"))
    os.symlink(os.path.join(var, "alert.cfg"), ALERTS)
    log = sb.listen_syslog()
    d = sb.start_stack()
    log.wait(r"^alert texts loaded", "info")
    assert d.alive()


def test_zelalert_takes_only_regular_files_and_writes_through_no_link(sb):
    """The package's postinst runs it: a FIFO must not hold it."""
    zelalert = os.path.join(UPS_DIR, "zelalert")
    fifo = os.path.join(SCRATCH, "alert.fifo")
    os.mkfifo(fifo, 0o600)
    big = os.path.join(SCRATCH, "big.txt")
    harness.write_bytes(big, b"")
    os.truncate(big, 2 << 20)
    out = os.path.join(SCRATCH, "out.cfg")
    for source, reason in [(fifo, "a FIFO, not a regular file"), ("/dev/zero", "a character device"),
                           (big, "2097152 bytes, more than the 1048576 taken")]:
        for cmd in (["compile", source, out], ["print", source]):
            cp = harness.run([zelalert, *cmd], timeout=5)
            assert cp.returncode == 1 and f"zelalert: {source}: {reason}" in cp.stderr, (cmd, cp)
    assert not os.path.exists(out)
    # The output replaces a planted link rather than writing through it.
    open_prefix_with_secret()
    planted = os.path.join(UPS_DIR, "planted.cfg")
    plant(planted, SECRET)
    harness.run([zelalert, "compile", os.path.join(UPS_DIR, "alert.txt"), planted], check=True)
    assert harness.read_bytes(SECRET) == SECRET_TEXT
    assert not os.path.islink(planted) and os.path.getsize(planted) > 0
    assert [n for n in os.listdir(UPS_DIR) if n.startswith("planted.cfg")] == ["planted.cfg"]


harness.main(globals())
