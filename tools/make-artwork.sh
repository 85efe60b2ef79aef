#!/usr/bin/env bash
# Regenerates the static frontend files that carry no page logic: the start
# page, the web manifest, the logos, the application tiles, the window/exe
# icons, the share image and the intro sound.
#
# The outputs are committed; the build never runs this script. Run it from
# anywhere after changing the artwork, then commit what changed. Running it
# twice gives byte-identical files (no timestamps, repeatable noise).
#
# Needs Debian's imagemagick (convert), sox, lame, ffprobe, python3 and the
# DejaVu fonts.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DIST="$ROOT/dist"
ICONS="$ROOT/icons"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

FONT_HEAVY=/usr/share/fonts/truetype/dejavu/DejaVuSans-BoldOblique.ttf
FONT_CAPS=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

WHITE='#FFFFFF'
VIOLET='#8B5CF6'
VIOLET_LIGHT='#C9B8FF'
TILE_TOP='#26262B'
TILE_BOTTOM='#121215'

# The intro sound must encode to exactly this many MPEG frames; the sample
# count below was found by trying lengths and is checked again after encoding.
BOOM_FRAMES=167
BOOM_SAMPLES=190800

for tool in convert sox lame ffprobe python3; do
  command -v "$tool" >/dev/null || { echo "make-artwork: $tool is missing" >&2; exit 1; }
done
for font in "$FONT_HEAVY" "$FONT_CAPS"; do
  [ -f "$font" ] || { echo "make-artwork: font $font is missing (apt-get install fonts-dejavu-core)" >&2; exit 1; }
done

mkdir -p "$DIST/zembra-delivery" "$DIST/assets/icons" "$DIST/assets/appicons" "$ICONS"

# PNGs without time stamps or text chunks, so that a rerun changes no bytes.
# The last argument is the output file; everything before it goes to convert.
png_out() {
  local out=${!#}
  convert "${@:1:$#-1}" -strip -depth 8 \
    -define png:exclude-chunks=date,time,tEXt,zTXt,iTXt -define png:color-type=6 "$out"
}

# ---------------------------------------------------------------------------
# Text files
# ---------------------------------------------------------------------------

# The start page only hands over to the operator page. location.replace keeps
# the start page out of the history, so "back" never lands on a blank page.
cat >"$DIST/index.html" <<'EOF'
<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<title>Zembra Delivery</title>
<style>html,body{margin:0;background:#181818}</style>
<script>location.replace("zembra-delivery/index.html");</script>
</head>
<body></body>
</html>
EOF

cat >"$DIST/zembra-delivery/manifest.webmanifest" <<'EOF'
{
  "name": "Zembra Delivery",
  "short_name": "Delivery",
  "id": "/zembra-delivery/",
  "start_url": "./",
  "scope": "./",
  "display": "standalone",
  "background_color": "#0d0d10",
  "theme_color": "#1C1C1E",
  "lang": "de",
  "description": "Zembra Delivery – Kelvaro",
  "icons": [
    {
      "src": "../assets/appicons/zembra-delivery-512.png",
      "sizes": "512x512",
      "type": "image/png",
      "purpose": "any"
    },
    {
      "src": "../assets/appicons/zembra-delivery-180.png",
      "sizes": "180x180",
      "type": "image/png"
    }
  ]
}
EOF

# ---------------------------------------------------------------------------
# Logos, drawn at four times their final size and scaled down at the end
# ---------------------------------------------------------------------------

# One line of the heavy, wide italic lettering: the font's bold oblique,
# thickened by an outline stroke and stretched sideways.
heavy_line() { # text colour height out
  convert -background none -fill "$2" -stroke "$2" -strokewidth 32 \
    -font "$FONT_HEAVY" -pointsize 800 -kerning 40 label:"$1" \
    -trim +repage -resize "x$3" -resize '175%x100%!' "PNG32:$4"
}

# Polygon points of a four-pointed star around (cx,cy) with outer radius r.
star_points() {
  python3 - "$@" <<'EOF'
import math, sys
cx, cy, outer = map(float, sys.argv[1:4])
inner = outer * 0.26
points = []
for i in range(8):
    angle = math.radians(-90 + 45 * i)
    radius = outer if i % 2 == 0 else inner
    points.append(f"{cx + radius * math.cos(angle):.2f},{cy + radius * math.sin(angle):.2f}")
print(" ".join(points))
EOF
}

# Word logo: "KEL" over "VARO", the second line violet and pushed to the
# right edge so the two lines fill the wide format as a staircase.
heavy_line KEL "$WHITE" 152 "$WORK/kel.png"
heavy_line VARO "$VIOLET" 152 "$WORK/varo.png"
convert -size 1600x324 xc:none \
  "$WORK/kel.png" -gravity northwest -geometry +0+0 -composite \
  "$WORK/varo.png" -gravity southeast -geometry +0+0 -composite \
  "PNG32:$WORK/word-4x.png"
png_out "$WORK/word-4x.png" -filter Lanczos -resize '400x81!' "PNG32:$DIST/assets/logo-word-white.png"

# Monogram: the initial K whose stem trails off to the left as one long
# tapering stroke, with the violet star at its upper right.
heavy_line K "$WHITE" 216 "$WORK/k.png"
convert -size 1164x256 xc:none \
  "$WORK/k.png" -gravity northwest -geometry +592+40 -composite \
  -fill "$WHITE" -draw "polygon 56,148 640,116 624,188 40,168" \
  -fill "$VIOLET" -draw "polygon $(star_points 1100 58 56)" \
  "PNG32:$WORK/mark-4x.png"
png_out "$WORK/mark-4x.png" -filter Lanczos -resize '291x64!' "PNG32:$DIST/assets/logo-mark-white.png"

# ---------------------------------------------------------------------------
# Application tile (drawn at 1024 px)
# ---------------------------------------------------------------------------

T=1024
RADIUS=224
convert -size "${T}x${T}" xc:none -fill white \
  -draw "roundrectangle 0,0 $((T - 1)),$((T - 1)) $RADIUS,$RADIUS" \
  "PNG32:$WORK/tile-shape.png"

# Dark body, a little lighter at the top, with a faint violet glow rising
# from the lower edge.
convert -size "${T}x${T}" "gradient:$TILE_TOP-$TILE_BOTTOM" \
  \( -size "${T}x${T}" xc:none -fill "${VIOLET}" \
     -draw "ellipse $((T / 2)),$((T + 40)) $((T * 45 / 100)),200 0,360" \
     -channel A -evaluate multiply 0.45 +channel -blur 0x90 \) \
  -composite "PNG32:$WORK/tile-body.png"

# Monogram in the upper half, the word beneath it in widely spaced capitals.
convert "$WORK/mark-4x.png" -filter Lanczos -resize 700x "PNG32:$WORK/tile-mark.png"
convert -background none -fill "$VIOLET" -font "$FONT_CAPS" -pointsize 92 \
  -kerning 34 label:DELIVERY -trim +repage "PNG32:$WORK/tile-word.png"

convert "$WORK/tile-body.png" \
  "$WORK/tile-mark.png" -gravity north -geometry +0+350 -composite \
  "$WORK/tile-word.png" -gravity north -geometry +0+640 -composite \
  "$WORK/tile-shape.png" -compose DstIn -composite \
  "PNG32:$WORK/tile-1024.png"

tile_png() { # size out
  png_out "$WORK/tile-1024.png" -filter Lanczos -resize "$1x$1" "PNG32:$2"
}
tile_png 256 "$DIST/assets/icons/delivery.png"
tile_png 180 "$DIST/assets/appicons/zembra-delivery-180.png"
tile_png 512 "$DIST/assets/appicons/zembra-delivery-512.png"

# ---------------------------------------------------------------------------
# Window and executable icons: the tile with a transparent margin
# ---------------------------------------------------------------------------

icon_png() { # size out
  local inner=$(($1 * 7 / 8)) sharpen=()
  # Small sizes lose their edges in the downscale; a light unsharp mask
  # brings the monogram back.
  [ "$1" -le 64 ] && sharpen=(-unsharp 0x0.6+0.8+0)
  png_out "$WORK/tile-1024.png" -filter Lanczos -resize "${inner}x${inner}" "${sharpen[@]}" \
    -background none -gravity center -extent "$1x$1" "PNG32:$2"
}
icon_png 256 "$ICONS/icon.png"
ICO_SIZES=(16 24 32 48 64 256)
for s in "${ICO_SIZES[@]}"; do icon_png "$s" "$WORK/icon-$s.png"; done

# ImageMagick stores small ICO entries as bitmaps; every entry must be a PNG,
# so the directory is written here around the PNG files as they are.
python3 - "$ICONS/icon.ico" "${ICO_SIZES[@]/#/$WORK/icon-}" <<'EOF'
import struct, sys
out, *paths = sys.argv[1:]
paths = [p + ".png" for p in paths]
blobs = [open(p, "rb").read() for p in paths]
header = struct.pack("<HHH", 0, 1, len(blobs))
entries, offset = b"", 6 + 16 * len(blobs)
for blob in blobs:
    width, height = struct.unpack(">II", blob[16:24])
    # Width and height 256 are written as 0 in the directory.
    entries += struct.pack("<BBBBHHII", width % 256, height % 256, 0, 0, 1, 32, len(blob), offset)
    offset += len(blob)
with open(out, "wb") as f:
    f.write(header + entries + b"".join(blobs))
EOF

# ---------------------------------------------------------------------------
# Share image
# ---------------------------------------------------------------------------

# Radial vignette: violet in the middle, near black towards the edges. The
# gradient is squashed to an ellipse so the wide format darkens evenly.
convert -size 1400x1400 'radial-gradient:#45267E-#050308' \
  -resize '1400x820!' -gravity center -crop 1200x630+0+0 +repage \
  "PNG32:$WORK/og-back.png"
convert "$WORK/word-4x.png" -filter Lanczos -resize 640x "PNG32:$WORK/og-word.png"
convert -background none -fill "$VIOLET_LIGHT" -font "$FONT_CAPS" -pointsize 30 \
  -kerning 5 label:'IHRE LIEFERUNG · FILME · REELS · FOTOS' -trim +repage \
  "PNG32:$WORK/og-line.png"
convert "$WORK/og-back.png" \
  "$WORK/og-word.png" -gravity center -geometry +0-40 -composite \
  "$WORK/og-line.png" -gravity center -geometry +0+105 -composite \
  -alpha off -colorspace sRGB -type TrueColor -strip -interlace none \
  -sampling-factor 2x2,1x1,1x1 -quality 88 \
  "JPEG:$DIST/zembra-delivery/og-default.jpg"

# ---------------------------------------------------------------------------
# Intro sound
# ---------------------------------------------------------------------------

# A low hit: a sine dropping in pitch that dies away within two seconds, a
# quieter sub-bass that rumbles on to the end, and a short burst of filtered
# noise for the attack; then a little room and a cut at the exact length.
# -R keeps the noise identical on every run.
RATE=(-r 44100 -c 2)
pad_to_end() { echo "$(( BOOM_SAMPLES - $1 ))s"; } # samples of silence after a part $1 samples long
sox -R "${RATE[@]}" -n -b 16 "$WORK/body.wav" synth 97020s sine 130/38 \
  fade l 0.003 -0 2.197 pad 0 "$(pad_to_end 97020)" vol 0.9
sox -R "${RATE[@]}" -n -b 16 "$WORK/sub.wav" synth "${BOOM_SAMPLES}s" sine 62/36 \
  fade t 0.03 -0 4.25 fade t 0 -0 4.25 vol 0.2
sox -R "${RATE[@]}" -n -b 16 "$WORK/hit.wav" synth 15435s brownnoise lowpass 500 \
  fade l 0.001 -0 0.349 pad 0 "$(pad_to_end 15435)" vol 0.9
sox -R -m "$WORK/body.wav" "$WORK/sub.wav" "$WORK/hit.wav" -b 16 "$WORK/mix.wav" \
  highpass 25 reverb 40 60 80 100 0 -6 gain -n -1 trim 0 "${BOOM_SAMPLES}s"
# Constant 160 kbit/s, plain stereo, no Xing/LAME info frame (-t): every
# frame of the file is an audio frame.
lame --quiet -t --cbr -b 160 -m s -q 2 "$WORK/mix.wav" "$DIST/zembra-delivery/intro-boom.mp3"

frames=$(ffprobe -v error -count_frames -select_streams a:0 \
  -show_entries stream=nb_read_frames -of csv=p=0 "$DIST/zembra-delivery/intro-boom.mp3")
if [ "$frames" != "$BOOM_FRAMES" ]; then
  echo "make-artwork: intro-boom.mp3 has $frames frames, expected $BOOM_FRAMES; adjust BOOM_SAMPLES" >&2
  exit 1
fi

echo "make-artwork: done"
