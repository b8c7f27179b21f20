#!/bin/sh
# A picture of the X display for a Windows test under Wine, which can start
# a Linux program but not wait for it: the whole screen into $1, then the
# number of colours inside the geometry $2 (WxH+X+Y) into $1.colours,
# written whole and last ("error" when ImageMagick failed).
out=$1 region=$2
n=error
import -window root "$out" && n=$(identify -format %k "${out}[${region}]")
printf '%s\n' "$n" >"$out.colours.part"
mv "$out.colours.part" "$out.colours"
