#!/usr/bin/python3
"""Draws data/SplashScreen.png: the start-up picture, a translucent rounded
card with the program's name. Run with Debian's /usr/bin/python3 (python3-pil,
fonts-dejavu-core)."""
import os

from PIL import Image, ImageDraw, ImageFilter, ImageFont

WIDTH, HEIGHT, MARGIN, RADIUS = 560, 320, 16, 28
OUT = os.path.join(os.path.dirname(__file__), "..", "data", "SplashScreen.png")
FONTS = "/usr/share/fonts/truetype/dejavu/"


def main():
    image = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    # A soft shadow under the card.
    shadow = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    ImageDraw.Draw(shadow).rounded_rectangle(
        (MARGIN + 4, MARGIN + 6, WIDTH - MARGIN + 4, HEIGHT - MARGIN + 6), RADIUS, fill=(0, 0, 0, 110))
    image.alpha_composite(shadow.filter(ImageFilter.GaussianBlur(6)))
    # The card: a vertical gradient from deep blue to teal, slightly translucent.
    card = Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0))
    pixels = card.load()
    for y in range(HEIGHT):
        t = y / (HEIGHT - 1)
        colour = (int(18 + 10 * t), int(32 + 90 * t), int(74 + 60 * t), 235)
        for x in range(WIDTH):
            pixels[x, y] = colour
    mask = Image.new("L", (WIDTH, HEIGHT), 0)
    ImageDraw.Draw(mask).rounded_rectangle((MARGIN, MARGIN, WIDTH - MARGIN, HEIGHT - MARGIN), RADIUS, fill=255)
    image.alpha_composite(Image.composite(card, Image.new("RGBA", (WIDTH, HEIGHT), (0, 0, 0, 0)), mask))

    draw = ImageDraw.Draw(image)
    # A small voxel cube drawn as three rhombi.
    cx, cy, s = WIDTH // 2, 118, 34
    top = [(cx, cy - s), (cx + s, cy - s // 2), (cx, cy), (cx - s, cy - s // 2)]
    left = [(cx - s, cy - s // 2), (cx, cy), (cx, cy + s), (cx - s, cy + s // 2)]
    right = [(cx, cy), (cx + s, cy - s // 2), (cx + s, cy + s // 2), (cx, cy + s)]
    draw.polygon(top, fill=(190, 235, 255, 255))
    draw.polygon(left, fill=(90, 170, 220, 255))
    draw.polygon(right, fill=(40, 120, 190, 255))

    title = ImageFont.truetype(FONTS + "DejaVuSans-Bold.ttf", 54)
    small = ImageFont.truetype(FONTS + "DejaVuSans.ttf", 18)
    draw.text((WIDTH // 2, 206), "Voxenta", font=title, fill=(255, 255, 255, 255), anchor="mm")
    draw.text((WIDTH // 2, 256), "starting\u2026", font=small, fill=(200, 225, 240, 255), anchor="mm")
    image.save(OUT, optimize=True)


if __name__ == "__main__":
    main()
