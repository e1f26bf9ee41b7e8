#!/usr/bin/env bash
# Draws the page's still images from nothing but ImageMagick primitives and the
# DejaVu fonts, so no outside picture ever enters the tree:
#   ui/realm-static-dusk.jpg      2000x1118 progressive JPEG, a dusk scene
#   ui/quill_tutorial/*.png       schematic stand-ins of the patcher's window
# The output is deterministic (fixed star seed, metadata and PNG time chunks
# stripped), so re-running it leaves `git status` clean.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prefer the real ImageMagick binary over any wrapper earlier in PATH.
if [ -x /usr/bin/convert ]; then IM=/usr/bin/convert; else IM=convert; fi
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf
FONT_B=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf
FONT_M=/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf
for f in "$FONT" "$FONT_B" "$FONT_M"; do
  [ -f "$f" ] || { echo "missing font $f (package fonts-dejavu-core)" >&2; exit 1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

png_out=(-type TrueColor -depth 8 -alpha off -strip -define png:exclude-chunks=date,time)

# ---------------------------------------------------------------- dusk still
W=2000 H=1118

# Stars: a small LCG with a fixed seed, only in the upper sky.
stars=()
s=20261216
next() { s=$(( (s * 1103515245 + 12345) % 2147483648 )); }
for _ in $(seq 1 260); do
  next; x=$(( s % W ))
  next; y=$(( s % 560 ))
  next; r=$(( s % 100 ))
  if   [ "$r" -lt 70 ]; then rad=1; fill='#cde7f5'
  elif [ "$r" -lt 93 ]; then rad=2; fill='#e6f2fb'
  else                       rad=3; fill='#fff6de'; fi
  # Fainter towards the horizon, where the glow washes them out.
  if [ "$y" -gt 380 ]; then fill='#8fa4c4'; fi
  stars+=(-fill "$fill" -draw "circle $x,$y $((x + rad)),$y")
done

# Sky: night blue at the top, violet in the middle, ember at the horizon.
"$IM" -size ${W}x520 gradient:'#060a1c-#2b2452' \
      -size ${W}x420 gradient:'#2b2452-#a4506a' \
      -size ${W}x178 gradient:'#a4506a-#f3a25e' \
      -append "$tmp/sky.png"

# Sun with a soft halo, half set behind the far ridge. (-annotate reads
# backslash escapes, hence the doubled ones in the Windows paths below.)
"$IM" -size ${W}x${H} xc:none \
      -fill '#ffb46a80' -draw 'circle 1320,700 1320,470' \
      -blur 0x60 "$tmp/halo.png"
"$IM" -size ${W}x${H} xc:none \
      -fill '#ffd89a' -draw 'circle 1320,690 1320,610' \
      -blur 0x2 "$tmp/sun.png"

"$IM" "$tmp/sky.png" \
      "${stars[@]}" \
      "$tmp/halo.png" -composite \
      "$tmp/sun.png" -composite \
      -fill '#4a2f4f' -draw "polygon 0,820 160,760 330,790 520,700 700,745 880,690 1050,740 1240,680 1420,735 1610,700 1800,760 2000,720 2000,${H} 0,${H}" \
      -fill '#2c1d36' -draw "path 'M 0,900 C 220,800 420,860 620,830 C 820,800 980,880 1180,850 C 1380,820 1560,780 1760,840 C 1880,875 1950,860 2000,850 L 2000,${H} L 0,${H} Z'" \
      -fill '#1a1224' -draw "path 'M 0,980 C 260,920 480,1000 760,960 C 1020,925 1220,990 1500,950 C 1700,925 1860,960 2000,940 L 2000,${H} L 0,${H} Z'" \
      -fill '#0d0a14' -draw "path 'M 0,1060 C 300,1020 600,1080 900,1050 C 1200,1020 1500,1075 1800,1045 C 1900,1035 1960,1040 2000,1040 L 2000,${H} L 0,${H} Z'" \
      -alpha off -strip -sampling-factor 4:2:0 -quality 86 -interlace Plane \
      ui/realm-static-dusk.jpg

# ---------------------------------------------------- walkthrough stand-ins
# Each is a schematic of the patcher's window at the listed size: grey panels,
# labelled boxes and the lit control in the accent colour.
mkdir -p ui/quill_tutorial
BG='#1e2126' PANEL='#2a2e35' EDGE='#454b55' TXT='#d8dde4' DIM='#8a929e' LIT='#3f7fd0'

# source_target.png 772x88: Source and Target rows, each a field, a clear
# button and a folder button.
"$IM" -size 772x88 xc:"$BG" -font "$FONT" -pointsize 13 \
  -fill "$TXT" -annotate +12+29 'Source' -annotate +12+69 'Target' \
  -fill "$PANEL" -stroke "$EDGE" -draw 'rectangle 72,12 684,40' -draw 'rectangle 72,52 684,80' \
  -draw 'rectangle 692,12 724,40' -draw 'rectangle 732,12 764,40' \
  -draw 'rectangle 692,52 724,80' -draw 'rectangle 732,52 764,80' -stroke none \
  -font "$FONT_M" -pointsize 12 -fill "$TXT" \
  -annotate +80+31 'C:\\Path\\To\\Your\\rag.exe' -annotate +80+71 'C:\\Path\\To\\Your\\rag_patched.exe' \
  -font "$FONT_B" -pointsize 13 -fill "$DIM" \
  -annotate +703+31 'x' -annotate +703+71 'x' \
  -fill '#d9b458' -draw 'rectangle 739,20 757,33' -draw 'rectangle 739,60 757,73' \
  "${png_out[@]}" PNG24:ui/quill_tutorial/source_target.png

# quick_actions.png / quick_actions_recommended.png 130x260: the column of
# five actions, one of them lit.
quick_actions() { # $1 = index of the lit button, $2 = output
  local labels=('Load Source' 'Select Recommended' 'Select Previous' 'Apply Patches' 'Load Scripts')
  local args=(-size 130x260 xc:"$BG" -font "$FONT_B" -pointsize 11 -fill "$TXT" -annotate +10+22 'Quick Actions'
              -stroke "$EDGE" -draw 'line 10,30 120,30' -stroke none -font "$FONT" -pointsize 9)
  local i y
  for i in 0 1 2 3 4; do
    y=$((42 + i * 42))
    if [ "$i" -eq "$1" ]; then
      args+=(-fill "$LIT" -stroke '#8fb8ee' -draw "rectangle 8,$y 121,$((y + 32))" -stroke none -fill '#ffffff')
    else
      args+=(-fill "$PANEL" -stroke "$EDGE" -draw "rectangle 8,$y 121,$((y + 32))" -stroke none -fill "$TXT")
    fi
    args+=(-gravity NorthWest -annotate "+14+$((y + 10))" "${labels[$i]}")
  done
  "$IM" "${args[@]}" "${png_out[@]}" "PNG24:$2"
}
quick_actions 0 ui/quill_tutorial/quick_actions.png
quick_actions 1 ui/quill_tutorial/quick_actions_recommended.png

# session_menu.png 172x336: the menu with its Scripts, Refresh and Session
# sections, "Load Session file" lit.
menu_args=(-size 172x336 xc:"$PANEL" -stroke "$EDGE" -fill none -draw 'rectangle 0,0 171,335' -stroke none
           -font "$FONT" -pointsize 11)
y=8
menu_item() { menu_args+=(-fill "$TXT" -annotate "+16+$((y + 15))" "$1"); y=$((y + 24)); }
menu_head() { menu_args+=(-font "$FONT_B" -fill "$DIM" -annotate "+10+$((y + 15))" "$1" -font "$FONT"); y=$((y + 24)); }
menu_rule() { menu_args+=(-stroke "$EDGE" -draw "line 8,$((y + 3)) 163,$((y + 3))" -stroke none); y=$((y + 8)); }
menu_head 'Scripts';  menu_item 'Load Scripts'; menu_item 'Reload Scripts'; menu_item 'Open Scripts Folder'; menu_rule
menu_head 'Refresh';  menu_item 'Refresh Patch List'; menu_item 'Refresh Client Info'; menu_rule
menu_head 'Session';  menu_item 'Save Session file'
menu_args+=(-fill "$LIT" -draw "rectangle 4,$y 167,$((y + 22))" -fill '#ffffff' -annotate "+16+$((y + 15))" 'Load Session file')
y=$((y + 24)); menu_item 'Recent Sessions'; menu_rule
menu_item 'Settings'; menu_item 'Exit'
"$IM" "${menu_args[@]}" "${png_out[@]}" PNG24:ui/quill_tutorial/session_menu.png

# session_file.png 636x66: a header row and the file row.
"$IM" -size 636x66 xc:"$BG" -font "$FONT" -pointsize 11 \
  -fill "$PANEL" -draw 'rectangle 0,0 635,22' -fill "$DIM" \
  -annotate +34+15 'Name' -annotate +380+15 'Type' -annotate +540+15 'Size' \
  -fill '#2b3f5c' -stroke "$LIT" -draw 'rectangle 2,30 633,60' -stroke none \
  -fill '#9aa4b2' -draw 'rectangle 10,37 24,53' -fill "$TXT" -pointsize 12 \
  -annotate +34+50 'community_recommended.yml' -annotate +380+50 'YML File' -annotate +540+50 '3 KB' \
  "${png_out[@]}" PNG24:ui/quill_tutorial/session_file.png

# counter.png 558x43: the header with the client date and the patch count.
"$IM" -size 558x43 xc:"$PANEL" -font "$FONT" -pointsize 13 \
  -fill "$DIM" -annotate +14+27 'Client Date' -annotate +292+27 'Selected Patches' \
  -font "$FONT_B" -fill "$TXT" -annotate +108+27 '20250716' -fill '#7fd08f' -annotate +420+27 '37' \
  -stroke "$EDGE" -draw 'line 270,8 270,35' -stroke none \
  "${png_out[@]}" PNG24:ui/quill_tutorial/counter.png

echo "images written: ui/realm-static-dusk.jpg ui/quill_tutorial/*.png"
