"""Database engine and sessions."""
from sqlalchemy import create_engine
from sqlalchemy.orm import sessionmaker

from app.core.settings import settings


def make_engine():
    return create_engine(settings.database_url, pool_pre_ping=True)


def session_factory():
    return sessionmaker(bind=make_engine())
