"""Settings read from the environment, in one place."""
import os

from pydantic_settings import BaseSettings


class Settings(BaseSettings):
    database_url: str = "sqlite:///orders.db"
    debug: bool = False

    def secret_key(self):
        return os.getenv("ORDERS_SECRET", "change-me")

    def redis_url(self):
        return os.environ.get("REDIS_URL", "redis://localhost:6379")


settings = Settings()
