"""User endpoints."""
from fastapi import APIRouter, Security

from app import deps

users_router = APIRouter(prefix="/users", tags=["users"])


@users_router.get("/me")
async def read_me(user=Security(deps.get_current_user)):
    return user


@users_router.delete("/{user_id}")
async def delete_user(user_id: int, admin=Security(deps.require_admin)):
    check_permission(admin, "users:delete")
    return {"deleted": user_id}
