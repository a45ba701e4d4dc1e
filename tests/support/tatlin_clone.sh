#!/bin/sh
# Hook of the fake Tatlin storage (fake_tatlin.py "on_present" / "on_delete")
# that makes a clone a real point-in-time copy on this host:
#
#   tatlin_clone.sh present ORIGIN_IMAGE ORIGIN_MOUNT SHIM_DIR
#   tatlin_clone.sh delete SHIM_DIR
#
# present: freezes the origin's file system, copies its image, thaws it,
# attaches the copy to a free loop device and queues the multipath map line
# of the clone (its WWID, the loop device's name) in SHIM_DIR/pending, which
# the rescan stand-in moves into SHIM_DIR/maps, read by the multipath
# stand-in.  delete: detaches the loop device, removes the copy and the map
# line.  FAKE_CLONE_ID and FAKE_CLONE_WWID come from the fake storage.
set -eu

case "$1" in
present)
    origin=$2 mount=$3 dir=$4
    copy="$dir/clone-$FAKE_CLONE_ID.img"
    fsfreeze -f "$mount"
    if ! cp --sparse=always "$origin" "$copy"; then
        fsfreeze -u "$mount"
        exit 1
    fi
    fsfreeze -u "$mount"
    device=$(losetup -f --show "$copy")
    echo "$device" > "$copy.loop"
    echo "mpath-$FAKE_CLONE_ID (3$FAKE_CLONE_WWID) ${device#/dev/} YADRO,TATLIN" >> "$dir/pending"
    ;;
delete)
    dir=$2
    copy="$dir/clone-$FAKE_CLONE_ID.img"
    if [ -f "$copy.loop" ]; then
        losetup -d "$(cat "$copy.loop")"
    fi
    rm -f "$copy" "$copy.loop"
    for list in "$dir/maps" "$dir/pending"; do
        if [ -f "$list" ]; then sed -i "/$FAKE_CLONE_WWID/d" "$list"; fi
    done
    ;;
*)
    echo "usage: $0 present ORIGIN_IMAGE ORIGIN_MOUNT SHIM_DIR | delete SHIM_DIR" >&2
    exit 2
    ;;
esac
