"""A varied VIN set for the decode tests: real-world VINs of many makes and
vehicle types, each also with a few other model-year characters, and texts
that are not VINs at all."""

import random

BASE = [
    "1HGCM82633A004352", "5YJSA1E14FF087599", "1FTFW1ET5DFC10312", "1M8GDM9AXKP042788",
    "WBA3A5C51CF256651", "JH4KA7561PC008269", "2T1BURHE0JC074366", "3VWFE21C04M000001",
    "1G1ZT53826F109149", "WVWZZZ1JZXW000001", "SALVA2AE4EH877322", "KNDJP3A57H7410398",
    "1N4AL3AP8JC231503", "4T1BF1FK5CU123456", "1C4RJFAG0FC625797", "2HGFC2F59KH542934",
    "5NPE34AF4FH012345", "YV1A22MK9H1013456", "JM1BL1SF7A1234567", "WAUZZZ8K9BA123456",
    "1FMCU0GX3DUC12345", "3FA6P0H72DR123456", "1GNSKBE08DR123456", "5UXKR0C58E0H12345",
    "JF1VA1A67F9812345", "1HD1KB4197Y123456", "JYARN23E07A000001", "1XKYDP9X5FJ123456",
    "4V4NC9EH8FN123456", "1UYVS2538AU123456", "1FTEW1EP7JFA12345", "3GCUKREC5JG123456",
    "MLCRL41C17H268794",  # an off-road warning whose text holds a non-ASCII dash
]

ODD_TEXTS = [
    "", "1", "1HG", "1HGCM82633A0043521", " 1hgcm82633a004352\t", "1HGCM82633A00435É",
    "ÅÄÖ€😀", "1HG\x00CM\x01\x1f82633A004352", '1HG"CM\\82633A004352', "5YJ3E1EA7KF3\n1234",
    "WDB\x7f", "ZZZZZZZZZZZZZZZZZ", "00000000000000000", "1HGCM826",
]


def with_years(vin, chars="AGLR"):
    return [vin[:9] + c + vin[10:] for c in chars]


VINS = [v for base in BASE for v in [base] + with_years(base)] + ODD_TEXTS


def generated_corpus(count):
    """A large corpus from the generators (`count` VINs of each), with the
    texts they never write, and a caller year, often none, for each."""
    import tessarik

    vins = tessarik.seeded(limit=count) + tessarik.pairwise(limit=count) + tessarik.generate(count, seed=23)
    rng = random.Random(23)
    # Texts the generators never write: short, long, lower case, stray bytes.
    vins += ["", "1", "1HG", "1hgcm82633a004352", " 1HGCM82633A004352 ", "1HGCM82633A00435299",
             "WVWZZZ1JZXW000001", "JH4KA7561PC00811\t", "1FT\u00e9W1E8XAFA00001", "5YJ3E1EA\u20ac0F000001"]
    # Caller years: none, a recent one, one far off, one unusable.
    years = [rng.choice([None, None, 2000 + rng.randrange(30), 1980, 2011, 2046, -5]) for _ in vins]
    return vins, years
