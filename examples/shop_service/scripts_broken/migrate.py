# This file is deliberately broken: the scan reports it as a failed file.
def migrate(:
    pass
