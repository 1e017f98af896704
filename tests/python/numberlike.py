"""Objects that are not numbers but convert to one."""


class Floaty:
    def __float__(self):
        return 6.5


class Indexy:
    def __index__(self):
        return 7
